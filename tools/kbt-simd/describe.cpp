/*
 * Turns message payloads into single-line text for the log. DescribeRequest covers what clients
 * send and DescribeServiceMsg what the service sends. The same id can carry a different struct in
 * each direction, as Id::OpenBt does, so the caller has to pick the function by direction. Text
 * fields go through Quote, which keeps a line break inside a field from splitting the log line. No
 * state is kept between calls.
 */
#include "describe.h"

#include <cstdio>

namespace simd {
namespace {

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

std::string Num(int32_t v) { return std::to_string(v); }

} // namespace

// Quotes and backslashes are escaped too, so the closing quote can be told from one inside the
// text. The bytes a, quote, newline come out as "a\"\x0a".
std::string Quote(const std::string &s) {
    std::string out = "\"";
    // Unsigned matters here: a byte such as 0xe9 held in a signed char would reach snprintf as a
    // negative int and start printing as ffffffe9.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

namespace {

namespace msg = kbt::msg;

std::string HdlCtx(uint32_t hdl, uint32_t ctx) { return "hdl=" + Hex(hdl) + " ctx=" + Hex(ctx); }

std::string ResultText(int32_t v) { return "result=" + Num(v) + "(" + ResultName(v) + ")"; }

// The open part of a message behind its fixed struct T, as text.
template <class T> std::string Tail(const Reader &r) { return Quote(r.text(sizeof(T), r.size())); }

} // namespace

// The handle and context words are found through the layout table, and the switch then adds the
// fields particular to the id. An id without a layout gives an empty string.
std::string DescribeRequest(uint32_t id, const Reader &r) {
    const RequestLayout *layout = FindRequestLayout(id);
    if (layout == nullptr) return {};
    std::string out = "hdl=" + Hex(r.u32(layout->hdl_off));
    // A negative ctx_off marks a request without a context word. The test has to come before the
    // cast, which would turn -1 into a huge offset.
    if (layout->ctx_off >= 0) out += " ctx=" + Hex(r.u32(static_cast<size_t>(layout->ctx_off)));
    switch (id) {
    case Word(Id::OpenBt): {
        const auto m = r.As<msg::OpenBtReq>();
        out += " power=" + Num(m.PowerPort) + " reset=" + Num(m.RstPort);
        break;
    }
    // Both requests share one struct, a word followed by text; only the labels differ.
    case Word(Id::PairConfirm):
    case Word(Id::PairActive): {
        const auto m = r.As<msg::WordStrReq>();
        const bool confirm = id == Word(Id::PairConfirm);
        out += (confirm ? " answer=" : " flag=") + Num(m.Word) +
               (confirm ? " addr=" : " devinfo=") + Quote(FieldText(m.Str));
        break;
    }
    case Word(Id::DelPairRecord): out += " index=" + Num(r.As<msg::WordHdlCtxReq>().Word); break;
    case Word(Id::SetScanMode): out += " mode=" + Num(r.As<msg::WordHdlCtxReq>().Word); break;
    case Word(Id::SetDevName):
    case Word(Id::FtpOpen): out += " name=" + Quote(FieldText(r.As<msg::StrReq>().Str)); break;
    case Word(Id::SppConnect): out += " addr=" + Quote(FieldText(r.As<msg::StrReq>().Str)); break;
    // Only the declared length is logged, not the data itself.
    case Word(Id::SppSend): out += " datalen=" + std::to_string(r.As<msg::SppSendReq>().Len); break;
    case Word(Id::FtpPush): {
        const auto m = r.As<msg::FtpPushReq>();
        out += " remote=" + Quote(FieldText(m.RemoteDir)) + "+" + Quote(FieldText(m.RemoteName)) +
               " local=" + Quote(FieldText(m.LocalDir)) + "+" + Quote(FieldText(m.LocalName));
        break;
    }
    default: break;
    }
    return out;
}

std::string DescribeServiceMsg(uint32_t id, const Reader &r) {
    switch (id) {
    case Word(Id::BtState): {
        const auto m = r.As<msg::BtStateInd>();
        std::string out =
            "hdl=" + Hex(m.Hdl) + " value=" + Num(m.Value) + " state=" + Num(m.BtState);
        const std::string v1 = FieldText(m.VerInfo1);
        const std::string v2 = FieldText(m.VerInfo2);
        // Both version texts appear as soon as one is set, so an empty one shows as "" beside the
        // other.
        if (!v1.empty() || !v2.empty()) out += " ver1=" + Quote(v1) + " ver2=" + Quote(v2);
        return out;
    }
    case Word(Id::OpenBt): {
        const auto m = r.As<msg::OpenBtRsp>();
        return HdlCtx(m.Hdl, m.Ctx) + " " + ResultText(m.Result) +
               " openmode=" + Num(m.OpenModeFlag);
    }
    case Word(Id::PairInfo): {
        const auto m = r.As<msg::PairInfoInd>();
        return "hdl=" + Hex(m.Hdl) + " block1=" + Quote(FieldText(m.Block1)) +
               " block2=" + Tail<msg::PairInfoInd>(r);
    }
    case Word(Id::PairStatus): {
        const auto m = r.As<msg::PairStatusInd>();
        return "hdl=" + Hex(m.Hdl) + " value=" + Num(m.Value) +
               " block=" + Tail<msg::PairStatusInd>(r);
    }
    case Word(Id::GetPairRecord): {
        const auto m = r.As<msg::GetPairRecordRsp>();
        return HdlCtx(m.Hdl, m.Ctx) + " " + ResultText(m.Result) + " count=" + Num(m.Value);
    }
    case Word(Id::GetDevName): {
        const auto m = r.As<msg::GetDevNameRsp>();
        return HdlCtx(m.Hdl, m.Ctx) + " " + ResultText(m.Result) +
               " name=" + Quote(FieldText(m.Name));
    }
    case Word(Id::GetScanMode):
    case Word(Id::SppSend): {
        const auto m = r.As<msg::ResultWordRsp>();
        return HdlCtx(m.Hdl, m.Ctx) + " " + ResultText(m.Result) +
               (id == Word(Id::GetScanMode) ? " mode=" : " value=") + Num(m.Word);
    }
    case Word(Id::SppData): {
        const auto m = r.As<msg::SppDataInd>();
        return "hdl=" + Hex(m.Hdl) + " datalen=" + Num(m.Len);
    }
    case Word(Id::SppState):
    case Word(Id::FtpState): {
        const auto m = r.As<msg::StateInd>();
        return "hdl=" + Hex(m.Hdl) + " value=" + Num(m.Value) + " state=" + Num(m.State);
    }
    // Every id without a case above is read as a plain ResultRsp. A new service message with
    // another layout needs its own case, or its bytes would be logged under the wrong names.
    default: {
        const auto m = r.As<msg::ResultRsp>();
        return HdlCtx(m.Hdl, m.Ctx) + " " + ResultText(m.Result);
    }
    }
}

} // namespace simd
