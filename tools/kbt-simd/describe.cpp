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

std::string DescribeRequest(uint32_t id, const Reader &r) {
    const RequestLayout *layout = FindRequestLayout(id);
    if (layout == nullptr) return {};
    std::string out = "hdl=" + Hex(r.u32(layout->hdl_off));
    if (layout->ctx_off >= 0) out += " ctx=" + Hex(r.u32(static_cast<size_t>(layout->ctx_off)));
    switch (id) {
    case Word(Id::OpenBt): out += " power=" + Num(r.i32(0)) + " reset=" + Num(r.i32(4)); break;
    case Word(Id::PairConfirm): out += " answer=" + Num(r.i32(0)) + " addr=" + Quote(r.text(4, 128)); break;
    case Word(Id::PairActive): out += " flag=" + Num(r.i32(0)) + " devinfo=" + Quote(r.text(4, 128)); break;
    case Word(Id::DelPairRecord): out += " index=" + Num(r.i32(0)); break;
    case Word(Id::SetDevName): out += " name=" + Quote(r.text(0, 128)); break;
    case Word(Id::SetScanMode): out += " mode=" + Num(r.i32(0)); break;
    case Word(Id::SppSend): out += " datalen=" + std::to_string(r.u32(8)); break;
    case Word(Id::FtpOpen): out += " name=" + Quote(r.text(0, 128)); break;
    case Word(Id::FtpPush):
        out += " remote=" + Quote(r.text(0, 256)) + "+" + Quote(r.text(256, 256)) +
               " local=" + Quote(r.text(512, 256)) + "+" + Quote(r.text(768, 256));
        break;
    case Word(Id::SppConnect): out += " addr=" + Quote(r.text(0, 128)); break;
    default: break;
    }
    return out;
}

std::string DescribeServiceMsg(uint32_t id, const Reader &r) {
    switch (id) {
    case Word(Id::BtState): {
        std::string out =
            "hdl=" + Hex(r.u32(0)) + " value=" + Num(r.i32(516)) + " state=" + Num(r.i32(520));
        if (!r.text(4, 256).empty() || !r.text(260, 256).empty())
            out += " ver1=" + Quote(r.text(4, 256)) + " ver2=" + Quote(r.text(260, 256));
        return out;
    }
    case Word(Id::OpenBt): return HdlCtx(r, 16, 20) + " " + Result(r, 0) + " openmode=" + Num(r.i32(4));
    case Word(Id::PairInfo):
        return "hdl=" + Hex(r.u32(0)) + " block1=" + Quote(r.text(4, 128)) +
               " block2=" + Quote(r.text(132, r.size()));
    case Word(Id::PairStatus):
        return "hdl=" + Hex(r.u32(0)) + " value=" + Num(r.i32(4)) +
               " block=" + Quote(r.text(8, r.size()));
    case Word(Id::GetPairRecord): return HdlCtx(r, 4, 8) + " " + Result(r, 0) + " count=" + Num(r.i32(12));
    case Word(Id::GetDevName):
        return HdlCtx(r, 132, 136) + " " + Result(r, 0) + " name=" + Quote(r.text(4, 128));
    case Word(Id::GetScanMode): return HdlCtx(r, 8, 12) + " " + Result(r, 0) + " mode=" + Num(r.i32(4));
    case Word(Id::SppSend): return HdlCtx(r, 8, 12) + " " + Result(r, 0) + " value=" + Num(r.i32(4));
    case Word(Id::SppData): return "hdl=" + Hex(r.u32(0)) + " datalen=" + Num(r.i32(4));
    case Word(Id::SppState):
    case Word(Id::FtpState):
        return "hdl=" + Hex(r.u32(0)) + " value=" + Num(r.i32(4)) + " state=" + Num(r.i32(8));
    default: return HdlCtx(r, 4, 8) + " " + Result(r, 0);
    }
}

} // namespace simd
