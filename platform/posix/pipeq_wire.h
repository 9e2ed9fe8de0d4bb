// The queue's wire form (docs/transport.md): the 8-byte transport header and
// its kinds, the form of a channel's address, and the rule for sequence
// numbers. Header-only and free of the transport's state, so that the
// benchmarks' peer and the tests' raw peers speak exactly this form.
#ifndef PIPEQ_WIRE_H
#define PIPEQ_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace pqwire {

constexpr uint8_t kMagic0 = 'P';
constexpr uint8_t kMagic1 = 'Q';
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderLen = 8;

enum Kind : uint8_t {
    kData = 1,    // an item; numbered
    kHello = 2,   // client to service: on the rendezvous and then on the channel
    kAddress = 3, // rendezvous answer: the channel's address, empty to refuse
    kWelcome = 4, // service to client on the channel: the channel works
    kBye = 5,     // either way on the channel: this end is going away
};

// A decoded header.
struct Header {
    uint8_t kind;
    uint32_t seq;
};

// Writes the header of a message of this kind into out[0..7]; seq goes out
// little-endian.
inline void Encode(uint8_t *out, uint8_t kind, uint32_t seq) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kVersion;
    out[3] = kind;
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(seq >> (8 * i));
}

// Reads the header of a whole message of len bytes; false when it is shorter
// than a header or its magic or version bytes are not this form's.
inline bool Decode(const void *msg, size_t len, Header *h) {
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    if (len < kHeaderLen || p[0] != kMagic0 || p[1] != kMagic1 || p[2] != kVersion) return false;
    h->kind = p[3];
    h->seq = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
             static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    return true;
}

// ---- Channel addresses ----
//
// <endpoint>.<pid>.<peer>.<nonce>: the service's process id and the peer word
// in decimal, and 64 random bits as 16 lowercase hex digits, so that no two
// channels ever share an address (not even those of a restarted service with
// the same process id).

constexpr size_t kNonceDigits = 16;
// The longest suffix: ".<pid>.<peer>.<nonce>".
constexpr size_t kSuffixMax = 1 + 10 + 1 + 10 + 1 + kNonceDigits;

// Writes the address into out; returns its length, or 0 when it does not fit.
inline size_t FormatChannelAddress(char *out, size_t size, const char *endpoint, unsigned pid,
                                   uint32_t peer, uint64_t nonce) {
    const int n = snprintf(out, size, "%s.%u.%u.%016llx", endpoint, pid,
                           static_cast<unsigned>(peer), static_cast<unsigned long long>(nonce));
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

namespace detail {
inline size_t Digits(const char *p, const char *end, bool hex) {
    size_t n = 0;
    while (p + n < end && ((p[n] >= '0' && p[n] <= '9') || (hex && p[n] >= 'a' && p[n] <= 'f')))
        ++n;
    return n;
}
} // namespace detail

// True when addr (len bytes, no terminating zero needed) is a channel address
// of the form above under this ipc:// endpoint.
inline bool ChannelAddressValid(const char *endpoint, const char *addr, size_t len) {
    const size_t ep = strlen(endpoint);
    if (strncmp(endpoint, "ipc://", 6) != 0 || len <= ep + 1 || memcmp(addr, endpoint, ep) != 0 ||
        addr[ep] != '.')
        return false;
    const char *p = addr + ep + 1;
    const char *end = addr + len;
    for (int field = 0; field < 2; ++field) {
        const size_t n = detail::Digits(p, end, false);
        if (n == 0 || n > 10 || p + n >= end || p[n] != '.') return false;
        p += n + 1;
    }
    return detail::Digits(p, end, true) == kNonceDigits && p + kNonceDigits == end;
}

// ---- Sequence numbers ----
//
// Each end numbers the data items it sends on a channel 1, 2, 3, ... modulo
// 2^32 (0 follows 0xffffffff). The receiver expects the number after the last
// one it took. With d = seq - expected (modulo 2^32):
//   d == 0                 in order: taken;
//   0 < d < kSeqWindow     d items went missing: counted lost, item taken,
//                          the expectation moves past it;
//   otherwise              a replay (behind) or a jump too far ahead: the
//                          item is dropped and counted as one lost item, and
//                          the expectation stays where it was.

constexpr uint32_t kSeqWindow = 1u << 16;

enum class SeqVerdict { kTake, kDrop };

// Applies the rule; *expect moves on for a taken item, *lost receives the
// number of items to count as lost.
inline SeqVerdict CheckSeq(uint32_t *expect, uint32_t seq, uint32_t *lost) {
    const uint32_t d = seq - *expect;
    if (d < kSeqWindow) {
        *lost = d;
        *expect = seq + 1;
        return SeqVerdict::kTake;
    }
    *lost = 1;
    return SeqVerdict::kDrop;
}

} // namespace pqwire

#endif // PIPEQ_WIRE_H
