#include "wire.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace simd {
namespace {

// Base names by identifier; "" where the identifier is not used.
const char *const kBaseNames[] = {
    "",           "BtState",    "CreatHdl",    "DelHdl",        "OpenBt",        "CloseBt",
    "PairInfo",   "PairStatus", "PairConfirm", "GetPairRecord", "DelPairRecord", "",
    "PairActive", "SetDevName", "GetDevName",  "SetScanMode",   "GetScanMode",   "SppStart",
    "SppStop",    "SppSend",    "SppData",     "SppState",      "FtpState",      "FtpOpen",
    "FtpClose",   "FtpPush",    "SppConnect",
};
constexpr uint32_t kMaxId = sizeof kBaseNames / sizeof kBaseNames[0] - 1;

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

bool IsNotificationId(uint32_t id) {
    return id == kBtStateInd || id == kPairInfoInd || id == kPairStatusInd || id == kSppDataInd ||
           id == kSppStateInd || id == kFtpStateInd;
}

std::string RequestName(uint32_t id) {
    if (id == 0 || id > kMaxId || kBaseNames[id][0] == '\0' || IsNotificationId(id))
        return "Id" + std::to_string(id);
    return std::string(kBaseNames[id]) + "Req";
}

std::string ServiceMsgName(uint32_t id) {
    if (id == 0 || id > kMaxId || kBaseNames[id][0] == '\0' || id == kCreatHdl || id == kDelHdl)
        return "Id" + std::to_string(id);
    return std::string(kBaseNames[id]) + (IsNotificationId(id) ? "Ind" : "Rsp");
}

std::optional<uint32_t> ParseMsgId(const std::string &text) {
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (text.size() > 3) return std::nullopt;
        const auto id = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
        if (id == 0 || id > kMaxId || kBaseNames[id][0] == '\0') return std::nullopt;
        return id;
    }
    std::string name = Lower(text);
    for (const char *suffix : {"req", "rsp", "ind"})
        if (EndsWith(name, suffix)) name.resize(name.size() - 3);
    for (uint32_t id = 1; id <= kMaxId; ++id)
        if (kBaseNames[id][0] != '\0' && Lower(kBaseNames[id]) == name) return id;
    return std::nullopt;
}

const char *ResultName(int result) {
    switch (result) {
    case kOk: return "ok";
    case kErrParam: return "param";
    case kErrBufShort: return "buf-short";
    case kErrNotExclusive: return "not-exclusive";
    case kErrFail: return "fail";
    case kErrNoInfo: return "no-info";
    default: return "?";
    }
}

std::optional<int> ParseResult(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (*end == '\0') {
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    const std::string name = Lower(text);
    for (int r : {kOk, kErrParam, kErrBufShort, kErrNotExclusive, kErrFail, kErrNoInfo})
        if (name == ResultName(r)) return r;
    return std::nullopt;
}

const RequestLayout *FindRequestLayout(uint32_t id) {
    static const struct {
        uint32_t id;
        RequestLayout layout;
    } kLayouts[] = {
        {kCreatHdl, {8, 8, 4, -1}},
        {kDelHdl, {4, 4, 0, -1}},
        {kOpenBt, {16, 16, 8, 12}},
        {kCloseBt, {8, 8, 0, 4}},
        {kPairConfirm, {140, 140, 132, 136}},
        {kGetPairRecord, {8, 8, 0, 4}},
        {kDelPairRecord, {12, 12, 4, 8}},
        {kPairActive, {140, 140, 132, 136}},
        {kSetDevName, {136, 136, 128, 132}},
        {kGetDevName, {8, 8, 0, 4}},
        {kSetScanMode, {12, 12, 4, 8}},
        {kGetScanMode, {8, 8, 0, 4}},
        {kSppStart, {8, 8, 0, 4}},
        {kSppStop, {8, 8, 0, 4}},
        {kSppSend, {13, 12 + 3072, 0, 4}},
        {kFtpOpen, {136, 136, 128, 132}},
        {kFtpClose, {8, 8, 0, 4}},
        {kFtpPush, {1032, 1032, 1024, 1028}},
        {kSppConnect, {136, 136, 128, 132}},
    };
    for (const auto &entry : kLayouts)
        if (entry.id == id) return &entry.layout;
    return nullptr;
}

Payload &Payload::u32(uint32_t v) { return raw(&v, sizeof v); }

Payload &Payload::text(const std::string &s, size_t width) {
    if (width == 0) return *this;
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
    if (off + 4 <= n_) std::memcpy(&v, p_ + off, 4);
    return v;
}

std::string Reader::text(size_t off, size_t width) const {
    if (off >= n_) return {};
    const size_t end = std::min(n_, off + width);
    const auto *start = reinterpret_cast<const char *>(p_ + off);
    return std::string(start, strnlen(start, end - off));
}

std::vector<uint8_t> MakeFrame(uint32_t id, uint32_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> frame(kHeaderLen + payload.size());
    const uint32_t hdr[3] = {id, type, static_cast<uint32_t>(payload.size())};
    std::memcpy(frame.data(), hdr, sizeof hdr);
    if (!payload.empty()) std::memcpy(frame.data() + kHeaderLen, payload.data(), payload.size());
    return frame;
}

} // namespace simd
