// nanomsg's framing over a Unix stream socket (docs/transport.md, "nanomsg's
// socket framing"), as the client speaks it on sockets of its own towards
// the service's nanomsg sockets: the 8-byte protocol header that each side
// sends first, and the 9-byte frame head in front of every message. All its
// numbers are big-endian. Header-only, so that the tests' raw peers speak
// exactly this form.
#ifndef PIPEQ_SP_H
#define PIPEQ_SP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace pqsp {

// Protocol ids of the sockets the transport meets.
constexpr uint16_t kPair = 0x0010;
constexpr uint16_t kReq = 0x0030;
constexpr uint16_t kRep = 0x0031;

constexpr size_t kProtoLen = 8;
// Frame head: the type byte kNormal and the body's length as 64 bits.
constexpr size_t kFrameLen = 9;
constexpr uint8_t kNormal = 0x01;
// REQ puts a request id with its top bit set in front of each request; REP
// puts the same 4 bytes in front of its answer.
constexpr size_t kRequestIdLen = 4;

// Writes the protocol header of a socket of protocol id proto into out.
inline void EncodeProto(uint8_t *out, uint16_t proto) {
    const uint8_t h[kProtoLen] = {
        0x00, 'S', 'P', 0x00, static_cast<uint8_t>(proto >> 8), static_cast<uint8_t>(proto),
        0x00, 0x00};
    memcpy(out, h, sizeof h);
}

// True when in holds the protocol header of a socket of protocol id proto.
inline bool ProtoIs(const uint8_t *in, uint16_t proto) {
    uint8_t want[kProtoLen];
    EncodeProto(want, proto);
    return memcmp(in, want, sizeof want) == 0;
}

// Writes the frame head of a message of len bytes into out.
inline void EncodeFrame(uint8_t *out, uint64_t len) {
    out[0] = kNormal;
    for (int i = 0; i < 8; ++i)
        out[1 + i] = static_cast<uint8_t>(len >> (8 * (7 - i)));
}

// Reads a frame head: false when its type is not kNormal.
inline bool DecodeFrame(const uint8_t *in, uint64_t *len) {
    if (in[0] != kNormal) return false;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | in[1 + i];
    *len = v;
    return true;
}

} // namespace pqsp

#endif // PIPEQ_SP_H
