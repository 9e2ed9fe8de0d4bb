/*
 * Turns message identifiers and result words into names and back, finds where a request keeps its
 * Hdl and Ctx words, and packs and unpacks payload bytes. The name functions go through BaseName,
 * which rejects numbers outside the known range, so an unknown number prints as "Id<n>" and never
 * parses. To send, a caller fills a Payload and hands its bytes to MakeFrame, which puts the
 * header in front. To receive, a Reader looks into bytes that it does not own, so they must
 * outlive it.
 */
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace simd {
namespace {

// The base name of an identifier ("SetDevName"), or nullptr.
const char *BaseName(uint32_t id) {
    return id == 0 || id > kMaxId ? nullptr : kbt::msg::Name(static_cast<Id>(id));
}

// A request of fixed length with its Hdl word and, where it has one, Ctx.
template <class T> constexpr RequestLayout Layout() {
    // The branch is chosen at compile time because offsetof(T, Ctx) would not compile for a struct
    // without that field.
    if constexpr (kbt::msg::HasCtx<T>::value)
        return {sizeof(T), sizeof(T), offsetof(T, Hdl), static_cast<long>(offsetof(T, Ctx))};
    else
        return {sizeof(T), sizeof(T), offsetof(T, Hdl), -1};
}

std::string Lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The tail must be shorter than the text, so "req" alone does not count as ending in "req" and
// ParseMsgId cannot strip a name down to nothing.
bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string RequestName(uint32_t id) {
    const char *base = BaseName(id);
    if (base == nullptr || IsNotification(static_cast<Id>(id))) return "Id" + std::to_string(id);
    return std::string(base) + "Req";
}

std::string ServiceMsgName(uint32_t id) {
    const char *base = BaseName(id);
    // Neither CreatHdl nor DelHdl has a named message from the service, although both are valid
    // requests in RequestName.
    if (base == nullptr || id == Word(Id::CreatHdl) || id == Word(Id::DelHdl))
        return "Id" + std::to_string(id);
    return std::string(base) + (IsNotification(static_cast<Id>(id)) ? "Ind" : "Rsp");
}

std::optional<uint32_t> ParseMsgId(const std::string &text) {
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Three digits are enough for the known range and keep strtoul far from overflow. Leading
        // zeros are fine, so "013" is 13, while "0" and "999" fail in BaseName.
        if (text.size() > 3) return std::nullopt;
        const auto id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        if (BaseName(id) == nullptr) return std::nullopt;
        return id;
    }
    std::string name = Lower(text);
    // The suffix is dropped before the lookup because the names hold none: "SetDevNameReq" becomes
    // "setdevname", which is compared with the lowered base name.
    for (const char *suffix : {"req", "rsp", "ind"})
        if (EndsWith(name, suffix)) name.resize(name.size() - 3);
    for (uint32_t id = 1; id <= kMaxId; ++id)
        if (BaseName(id) != nullptr && Lower(BaseName(id)) == name) return id;
    return std::nullopt;
}

const char *ResultName(int result) {
    switch (result) {
    case BT_OK: return "ok";
    case BT_ERR_PARAM: return "param";
    case BT_ERR_BUF_SHORT: return "buf-short";
    case BT_ERR_NOT_EXCLUSIVE: return "not-exclusive";
    case BT_ERR_FAIL: return "fail";
    case BT_ERR_NO_INFO: return "no-info";
    default: return "?";
    }
}

std::optional<int> ParseResult(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    // Base 0 takes decimal, 0x and octal forms, so "0x10" is 16 and "010" is 8. A word such as
    // "fail" leaves end at its start and goes on to the name search.
    const long v = std::strtol(text.c_str(), &end, 0);
    if (*end == '\0') {
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    const std::string name = Lower(text);
    for (int r :
         {BT_OK, BT_ERR_PARAM, BT_ERR_BUF_SHORT, BT_ERR_NOT_EXCLUSIVE, BT_ERR_FAIL, BT_ERR_NO_INFO})
        if (name == ResultName(r)) return r;
    return std::nullopt;
}

const RequestLayout *FindRequestLayout(uint32_t id) {
    namespace msg = kbt::msg;
    static const struct {
        Id id;
        RequestLayout layout;
    } kLayouts[] = {
        {Id::CreatHdl, Layout<msg::CreatHdlReq>()},
        {Id::DelHdl, Layout<msg::DelHdlReq>()},
        {Id::OpenBt, Layout<msg::OpenBtReq>()},
        {Id::CloseBt, Layout<msg::CloseBtReq>()},
        {Id::PairConfirm, Layout<msg::PairConfirmReq>()},
        {Id::GetPairRecord, Layout<msg::GetPairRecordReq>()},
        {Id::DelPairRecord, Layout<msg::DelPairRecordReq>()},
        {Id::PairActive, Layout<msg::PairActiveReq>()},
        {Id::SetDevName, Layout<msg::SetDevNameReq>()},
        {Id::GetDevName, Layout<msg::GetDevNameReq>()},
        {Id::SetScanMode, Layout<msg::SetScanModeReq>()},
        {Id::GetScanMode, Layout<msg::GetScanModeReq>()},
        {Id::SppStart, Layout<msg::SppStartReq>()},
        {Id::SppStop, Layout<msg::SppStopReq>()},
        // At least one byte of data.
        {Id::SppSend,
         {msg::kSppSendFixed + 1, sizeof(msg::SppSendReq), offsetof(msg::SppSendReq, Hdl),
          offsetof(msg::SppSendReq, Ctx)}},
        {Id::FtpOpen, Layout<msg::FtpOpenReq>()},
        {Id::FtpClose, Layout<msg::FtpCloseReq>()},
        {Id::FtpPush, Layout<msg::FtpPushReq>()},
        {Id::SppConnect, Layout<msg::SppConnectReq>()},
    };
    // The entry found is static, so the returned pointer stays valid for the whole run.
    for (const auto &entry : kLayouts)
        if (Word(entry.id) == id) return &entry.layout;
    return nullptr;
}

Payload &Payload::u32(uint32_t v) { return raw(&v, sizeof v); }

Payload &Payload::text(const std::string &s, size_t width) {
    if (width == 0) return *this;
    // One byte is kept back for the terminating zero. With width 8, "abc" gives 3 bytes and 5
    // zeros, and a text of ten bytes gives its first 7 and one zero.
    const size_t n = std::min(s.size(), width - 1);
    raw(s.data(), n);
    return zeros(width - n);
}

Payload &Payload::raw(const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    b_.insert(b_.end(), p, p + len);
    return *this;
}

Payload &Payload::zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
}

uint32_t Reader::u32(size_t off) const {
    uint32_t v = 0;
    // A word that is not wholly inside the payload reads as 0. The copy also allows offsets that
    // are not aligned.
    if (off + 4 <= n_) std::memcpy(&v, p_ + off, 4);
    return v;
}

std::string Reader::text(size_t off, size_t width) const {
    if (off >= n_) return {};
    const size_t end = std::min(n_, off + width);
    const auto *start = reinterpret_cast<const char *>(p_ + off);
    // The length is bounded by the field and the payload end, so a field without a zero byte
    // yields its full available width.
    return std::string(start, strnlen(start, end - off));
}

std::vector<uint8_t> MakeFrame(uint32_t id, uint32_t type, const std::vector<uint8_t> &payload) {
    // The payload starts kHdrLen bytes in: 10 bytes behind the 12-byte header make a frame of 22.
    std::vector<uint8_t> frame(kHdrLen + payload.size());
    const kbt::msg::Hdr hdr{id, type, static_cast<uint32_t>(payload.size())};
    std::memcpy(frame.data(), &hdr, sizeof hdr);
    if (!payload.empty()) std::memcpy(frame.data() + kHdrLen, payload.data(), payload.size());
    return frame;
}

} // namespace simd
