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

std::string HdlCtx(const Reader &r, size_t hdl_off, size_t ctx_off) {
    return "hdl=" + Hex(r.u32(hdl_off)) + " ctx=" + Hex(r.u32(ctx_off));
}

std::string Result(const Reader &r, size_t off) {
    const int32_t v = r.i32(off);
    return "result=" + Num(v) + "(" + ResultName(v) + ")";
}

} // namespace

std::string Quote(const std::string &s) {
    std::string out = "\"";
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

// Field offsets and widths from the protocol header.
#define KBT_OFF(type, field) offsetof(kbt::msg::type, field)
#define KBT_WIDTH(type, field) sizeof(kbt::msg::type::field)

std::string DescribeRequest(uint32_t id, const Reader &r) {
    const RequestLayout *layout = FindRequestLayout(id);
    if (layout == nullptr) return {};
    std::string out = "hdl=" + Hex(r.u32(layout->hdl_off));
    if (layout->ctx_off >= 0) out += " ctx=" + Hex(r.u32(static_cast<size_t>(layout->ctx_off)));
    const auto str = [&](size_t off, size_t width) { return Quote(r.text(off, width)); };
    switch (id) {
    case Word(Id::OpenBt):
        out += " power=" + Num(r.i32(KBT_OFF(OpenBtReq, PowerPort))) +
               " reset=" + Num(r.i32(KBT_OFF(OpenBtReq, RstPort)));
        break;
    case Word(Id::PairConfirm):
    case Word(Id::PairActive):
        out += (id == Word(Id::PairConfirm) ? " answer=" : " flag=") +
               Num(r.i32(KBT_OFF(WordStrReq, Word))) +
               (id == Word(Id::PairConfirm) ? " addr=" : " devinfo=") +
               str(KBT_OFF(WordStrReq, Str), KBT_WIDTH(WordStrReq, Str));
        break;
    case Word(Id::DelPairRecord):
        out += " index=" + Num(r.i32(KBT_OFF(WordHdlCtxReq, Word)));
        break;
    case Word(Id::SetScanMode): out += " mode=" + Num(r.i32(KBT_OFF(WordHdlCtxReq, Word))); break;
    case Word(Id::SetDevName):
    case Word(Id::FtpOpen):
        out += " name=" + str(KBT_OFF(StrReq, Str), KBT_WIDTH(StrReq, Str));
        break;
    case Word(Id::SppConnect):
        out += " addr=" + str(KBT_OFF(StrReq, Str), KBT_WIDTH(StrReq, Str));
        break;
    case Word(Id::SppSend):
        out += " datalen=" + std::to_string(r.u32(KBT_OFF(SppSendReq, Len)));
        break;
    case Word(Id::FtpPush):
        out += " remote=" + str(KBT_OFF(FtpPushReq, RemoteDir), kbt::msg::kPathField) + "+" +
               str(KBT_OFF(FtpPushReq, RemoteName), kbt::msg::kPathField) +
               " local=" + str(KBT_OFF(FtpPushReq, LocalDir), kbt::msg::kPathField) + "+" +
               str(KBT_OFF(FtpPushReq, LocalName), kbt::msg::kPathField);
        break;
    default: break;
    }
    return out;
}

std::string DescribeServiceMsg(uint32_t id, const Reader &r) {
    switch (id) {
    case Word(Id::BtState): {
        std::string out = "hdl=" + Hex(r.u32(KBT_OFF(BtStateInd, Hdl))) +
                          " value=" + Num(r.i32(KBT_OFF(BtStateInd, Value))) +
                          " state=" + Num(r.i32(KBT_OFF(BtStateInd, BtState)));
        const std::string v1 = r.text(KBT_OFF(BtStateInd, VerInfo1), kbt::msg::kVerField);
        const std::string v2 = r.text(KBT_OFF(BtStateInd, VerInfo2), kbt::msg::kVerField);
        if (!v1.empty() || !v2.empty()) out += " ver1=" + Quote(v1) + " ver2=" + Quote(v2);
        return out;
    }
    case Word(Id::OpenBt):
        return HdlCtx(r, KBT_OFF(OpenBtRsp, Hdl), KBT_OFF(OpenBtRsp, Ctx)) + " " + Result(r, 0) +
               " openmode=" + Num(r.i32(KBT_OFF(OpenBtRsp, OpenModeFlag)));
    case Word(Id::PairInfo):
        return "hdl=" + Hex(r.u32(KBT_OFF(PairInfoInd, Hdl))) +
               " block1=" + Quote(r.text(KBT_OFF(PairInfoInd, Block1), kbt::msg::kStrField)) +
               " block2=" + Quote(r.text(sizeof(kbt::msg::PairInfoInd), r.size()));
    case Word(Id::PairStatus):
        return "hdl=" + Hex(r.u32(KBT_OFF(PairStatusInd, Hdl))) +
               " value=" + Num(r.i32(KBT_OFF(PairStatusInd, Value))) +
               " block=" + Quote(r.text(sizeof(kbt::msg::PairStatusInd), r.size()));
    case Word(Id::GetPairRecord):
        return HdlCtx(r, KBT_OFF(GetPairRecordRsp, Hdl), KBT_OFF(GetPairRecordRsp, Ctx)) + " " +
               Result(r, 0) + " count=" + Num(r.i32(KBT_OFF(GetPairRecordRsp, Value)));
    case Word(Id::GetDevName):
        return HdlCtx(r, KBT_OFF(GetDevNameRsp, Hdl), KBT_OFF(GetDevNameRsp, Ctx)) + " " +
               Result(r, 0) +
               " name=" + Quote(r.text(KBT_OFF(GetDevNameRsp, Name), kbt::msg::kStrField));
    case Word(Id::GetScanMode):
    case Word(Id::SppSend):
        return HdlCtx(r, KBT_OFF(ResultWordRsp, Hdl), KBT_OFF(ResultWordRsp, Ctx)) + " " +
               Result(r, 0) + (id == Word(Id::GetScanMode) ? " mode=" : " value=") +
               Num(r.i32(KBT_OFF(ResultWordRsp, Word)));
    case Word(Id::SppData):
        return "hdl=" + Hex(r.u32(KBT_OFF(SppDataInd, Hdl))) +
               " datalen=" + Num(r.i32(KBT_OFF(SppDataInd, Len)));
    case Word(Id::SppState):
    case Word(Id::FtpState):
        return "hdl=" + Hex(r.u32(KBT_OFF(StateInd, Hdl))) +
               " value=" + Num(r.i32(KBT_OFF(StateInd, Value))) +
               " state=" + Num(r.i32(KBT_OFF(StateInd, State)));
    default:
        return HdlCtx(r, KBT_OFF(ResultRsp, Hdl), KBT_OFF(ResultRsp, Ctx)) + " " + Result(r, 0);
    }
}

#undef KBT_OFF
#undef KBT_WIDTH

} // namespace simd
