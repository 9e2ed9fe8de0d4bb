// Frames and payloads as they travel between the library and the service:
// a 12-byte header (Id, Type, PayloadLen, host byte order) and the payload.
// The builders and readers here know nothing about what a message means.
#ifndef KBT_SIMD_WIRE_H
#define KBT_SIMD_WIRE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simd {

constexpr size_t kFrameMax = 4096;
constexpr size_t kHeaderLen = 12;
constexpr size_t kPayloadMax = kFrameMax - kHeaderLen;

// Type words of the frames the service sends. The library reads neither.
constexpr uint32_t kTypeAnswer = 2;
constexpr uint32_t kTypeNotify = 3;

// Result words, in the numbering of the library's BtRet.
constexpr int kOk = 0;
constexpr int kErrParam = 1;
constexpr int kErrBufShort = 4;
constexpr int kErrNotExclusive = 5;
constexpr int kErrFail = 6;
constexpr int kErrNoInfo = 8;

// A short name for a result word ("ok", "param", "fail", ...), or "?".
const char *ResultName(int result);
// Parses a result given as a number or as one of the names of ResultName.
std::optional<int> ParseResult(const std::string &text);

// Message identifiers; one numbering for both directions.
enum MsgId : uint32_t {
    kBtStateInd = 1,
    kCreatHdl = 2,
    kDelHdl = 3,
    kOpenBt = 4,
    kCloseBt = 5,
    kPairInfoInd = 6,
    kPairStatusInd = 7,
    kPairConfirm = 8,
    kGetPairRecord = 9,
    kDelPairRecord = 10,
    kPairActive = 12,
    kSetDevName = 13,
    kGetDevName = 14,
    kSetScanMode = 15,
    kGetScanMode = 16,
    kSppStart = 17,
    kSppStop = 18,
    kSppSend = 19,
    kSppDataInd = 20,
    kSppStateInd = 21,
    kFtpStateInd = 22,
    kFtpOpen = 23,
    kFtpClose = 24,
    kFtpPush = 25,
    kSppConnect = 26,
};

// True for the identifiers of notifications (BtStateInd, PairInfoInd, ...).
bool IsNotificationId(uint32_t id);

// The name of a request (library to service), e.g. "SetDevNameReq", or
// "Id<n>" for an identifier that no request uses.
std::string RequestName(uint32_t id);
// The name of what the service sends with this identifier ("SetDevNameRsp",
// "BtStateInd"), or "Id<n>".
std::string ServiceMsgName(uint32_t id);
// Parses a message identifier given as a number (1 to 26) or as a message
// name with or without its Req/Rsp/Ind suffix, in any case ("13",
// "SetDevName", "setdevnamereq").
std::optional<uint32_t> ParseMsgId(const std::string &text);

// Where a request keeps its Hdl and Ctx words and how long it may be. The
// library sends every request at its exact length; SppSendReq alone varies.
struct RequestLayout {
    size_t min_len;
    size_t max_len;
    size_t hdl_off;
    long ctx_off; // -1: the request has no Ctx word
};
// The layout of a request, or nullptr for an identifier that is no request.
const RequestLayout *FindRequestLayout(uint32_t id);

// Builds a payload field by field. Text fields are zero-filled to their
// width; a text that does not fit is cut so that its terminating zero stays.
class Payload {
public:
    Payload &u32(uint32_t v);
    Payload &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Payload &text(const std::string &s, size_t width);
    Payload &raw(const void *data, size_t len);
    Payload &zeros(size_t n);
    const std::vector<uint8_t> &bytes() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

// Reads the fields of a received payload. Reads beyond the end give zero
// words and empty texts; callers check the length first.
class Reader {
public:
    Reader(const uint8_t *data, size_t len) : p_(data), n_(len) {}
    size_t size() const { return n_; }
    uint32_t u32(size_t off) const;
    int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
    // The text of a zero-terminated field of the given width.
    std::string text(size_t off, size_t width) const;
    const uint8_t *at(size_t off) const { return off <= n_ ? p_ + off : p_ + n_; }

private:
    const uint8_t *p_;
    size_t n_;
};

// Frames a payload: header (id, type, payload length) and the bytes.
std::vector<uint8_t> MakeFrame(uint32_t id, uint32_t type, const std::vector<uint8_t> &payload);

} // namespace simd

#endif // KBT_SIMD_WIRE_H
