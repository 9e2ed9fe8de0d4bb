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

#include "BtMsg.h"

namespace simd {

// The protocol's identifiers, header and layouts are the library's own
// (BtMsg.h); result words are the BtRet numbers of kbt.h.
using kbt::msg::Id;
using kbt::msg::IsNotification;
using kbt::msg::kFrameMax;
using kbt::msg::kHdrLen;
using kbt::msg::kMaxId;
using kbt::msg::kPayloadMax;
using kbt::msg::kTypeAnswer;
using kbt::msg::kTypeNotify;
using kbt::msg::Word;

// A short name for a result word ("ok", "param", "fail", ...), or "?".
const char *ResultName(int result);
// Parses a result given as a number or as one of the names of ResultName.
std::optional<int> ParseResult(const std::string &text);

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
