// Frames and payloads as they travel between the library and the service:
// a 12-byte header (Id, Type, PayloadLen, host byte order) and the payload.
// The builders and readers here know nothing about what a message means.
#ifndef KBT_SIMD_WIRE_H
#define KBT_SIMD_WIRE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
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

// The text of a fixed-width field of a message struct: up to its first zero.
template <size_t N> std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}
template <size_t N> std::string FieldText(const unsigned char (&field)[N]) {
    const auto *p = reinterpret_cast<const char *>(field);
    return std::string(p, strnlen(p, N));
}
// Fills a fixed-width field: the text, cut so that its terminating zero
// stays, and zeros behind it.
template <size_t N> void SetField(char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}
template <size_t N> void SetField(unsigned char (&field)[N], const std::string &text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Builds a payload: a message struct of BtMsg.h, then for the messages
// whose last field runs to the end of the frame, the bytes of that field.
// The field builders serve the payload templates of the fault rules.
class Payload {
public:
    template <class T> static Payload Of(const T &msg) {
        static_assert(std::is_trivially_copyable<T>::value, "a wire struct");
        Payload p;
        p.raw(&msg, sizeof msg);
        return p;
    }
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

// Reads a received payload as a message struct of BtMsg.h. A payload
// shorter than the struct reads as zeros behind its end; callers check the
// length first.
class Reader {
public:
    Reader(const uint8_t *data, size_t len) : p_(data), n_(len) {}
    size_t size() const { return n_; }
    template <class T> T As() const {
        static_assert(std::is_trivially_copyable<T>::value, "a wire struct");
        T msg;
        std::memset(&msg, 0, sizeof msg);
        std::memcpy(&msg, p_, std::min(n_, sizeof msg));
        return msg;
    }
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
