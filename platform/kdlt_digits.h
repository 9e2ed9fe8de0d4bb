// Digits and short copies for record texts: the decimal and hexadecimal
// digits of an integer, two per step, and copies of a few bytes without a
// call. Shared by the logging service's formatter and line prefix and by
// the texts split at compile time (kdlt_site.h). Not part of the installed
// interface.
#ifndef KDLT_DIGITS_H
#define KDLT_DIGITS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KDLT_NO_BLOCK_SCAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define KDLT_NO_BLOCK_SCAN 1
#endif
#endif

namespace kdlt {

// "00" to "99": two decimal digits per step.
inline constexpr char kPairs[] = "00010203040506070809"
                                 "10111213141516171819"
                                 "20212223242526272829"
                                 "30313233343536373839"
                                 "40414243444546474849"
                                 "50515253545556575859"
                                 "60616263646566676869"
                                 "70717273747576777879"
                                 "80818283848586878889"
                                 "90919293949596979899";

// The two digits of v, below 100.
inline const char *Pair(uint32_t v) { return kPairs + static_cast<size_t>(v) * 2; }

// The number of decimal digits of v.
inline unsigned DecimalDigits(uint32_t v) {
    unsigned d = 1;
    while (v >= 100) {
        v /= 100;
        d += 2;
    }
    return d + (v >= 10 ? 1 : 0);
}

// Writes the digits of v so that they end just before end.
inline void PutDecimal(char *end, uint32_t v) {
    while (v >= 100) {
        const uint32_t q = v / 100;
        end -= 2;
        memcpy(end, Pair(v - q * 100), 2);
        v = q;
    }
    if (v >= 10)
        memcpy(end - 2, Pair(v), 2);
    else
        end[-1] = static_cast<char>('0' + v);
}

// Copies k bytes, sizeof(W) <= k <= 2 * sizeof(W), as two overlapping word
// moves: the first word and the last.
template <typename W> inline void CopyEnds(char *d, const char *s, size_t k) {
    W a;
    W b;
    memcpy(&a, s, sizeof a);
    memcpy(&b, s + k - sizeof b, sizeof b);
    memcpy(d, &a, sizeof a);
    memcpy(d + k - sizeof b, &b, sizeof b);
}

// Copies k bytes, few instructions for the short pieces of a record: two
// overlapping word moves instead of a call for up to 16 bytes.
inline void CopyShort(char *d, const char *s, size_t k) {
    if (k >= 8) {
        if (k > 16) {
            memcpy(d, s, k);
            return;
        }
        CopyEnds<uint64_t>(d, s, k);
    } else if (k >= 4) {
        CopyEnds<uint32_t>(d, s, k);
    } else if (k > 0) {
        d[0] = s[0];
        d[k / 2] = s[k / 2];
        d[k - 1] = s[k - 1];
    }
}

inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// The number of hexadecimal digits of v.
inline unsigned HexDigits(uint32_t v) {
    return (32 - static_cast<unsigned>(__builtin_clz(v | 1)) + 3) / 4;
}

// "00" to "ff": the hexadecimal digits of a byte, in lower and upper case.
struct HexPairs {
    char lower[512];
    char upper[512];
    constexpr HexPairs() : lower(), upper() {
        for (size_t i = 0; i < 256; ++i) {
            lower[2 * i] = kLower[i >> 4];
            lower[2 * i + 1] = kLower[i & 15];
            upper[2 * i] = kUpper[i >> 4];
            upper[2 * i + 1] = kUpper[i & 15];
        }
    }
};
inline constexpr HexPairs kHexPairs;

// Writes the hexadecimal digits of v so that they end just before end, two
// digits per step; pairs is kHexPairs.lower or .upper, digits kLower or
// kUpper.
inline void PutHexPairs(char *end, uint32_t v, const char *pairs, const char *digits) {
    while (v >= 0x100) {
        end -= 2;
        memcpy(end, pairs + 2 * static_cast<size_t>(v & 0xFF), 2);
        v >>= 8;
    }
    if (v >= 0x10)
        memcpy(end - 2, pairs + 2 * static_cast<size_t>(v), 2);
    else
        end[-1] = digits[v];
}

// Copies the k bytes of a string argument without a call: as CopyShort up
// to 16 bytes, 16-byte moves above, the last one overlapping. A caller
// that calls nothing else keeps its registers to itself.
inline void CopyString(char *d, const char *s, size_t k) {
    if (k <= 16) return CopyShort(d, s, k);
    struct Block {
        uint64_t w[2];
    };
    Block b;
    for (size_t i = 0; i + 16 < k; i += 16) {
        memcpy(&b, s + i, 16);
        memcpy(d + i, &b, 16);
    }
    memcpy(&b, s + k - 16, 16);
    memcpy(d + k - 16, &b, 16);
}

// The length of the string at s, at most room, as strnlen gives it, without
// a call. With SSE2 it reads the aligned 16-byte blocks that hold the
// string: such a block never crosses a page, so nothing beyond the string's
// own pages is touched, though the bytes behind its end in its last block
// are read. Under a sanitizer, which would rightly report those, and
// without SSE2 it is strnlen.
inline size_t StringLength(const char *s, size_t room) {
#if defined(__SSE2__) && !defined(KDLT_NO_BLOCK_SCAN)
    const unsigned skip = static_cast<unsigned>(reinterpret_cast<uintptr_t>(s) & 15);
    const __m128i zero = _mm_setzero_si128();
    const auto zeros = [&](const char *block) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    };
    unsigned m = zeros(s - skip) >> skip;
    size_t n = 0;
    if (m == 0) {
        // From here on s + n is aligned.
        for (n = 16 - skip;; n += 16) {
            if (n >= room) return room;
            m = zeros(s + n);
            if (m != 0) break;
        }
    }
    n += static_cast<unsigned>(__builtin_ctz(m));
    return n < room ? n : room;
#else
    return strnlen(s, room);
#endif
}

} // namespace kdlt

#endif // KDLT_DIGITS_H
