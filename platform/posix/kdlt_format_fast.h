// The record formatter's path for a text with room to spare, inline so that
// the record path (kdlt_record.cpp) runs it in its own frame: no call, no
// second set-up of the arguments. It gives the same text, result and
// zero-byte report as FormatRecordV (kdlt_format.h), and hands anything
// outside its set over to the bounded formatter (kdlt_format.cpp) at the
// point where it stopped. Not part of the installed interface.
#ifndef KDLT_FORMAT_FAST_H
#define KDLT_FORMAT_FAST_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kdlt_format.h"

namespace kdlt {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word scan takes the first byte of a word as its lowest");

// Where in the eight bytes of w the first '%' is (0 to 7), or 8 when there
// is none. The word test may flag bytes above the first '%' too, never
// below it, so the lowest flagged byte is the exact answer.
inline unsigned FirstPercent(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t x = w ^ ('%' * kOnes);
    const uint64_t hit = (x - kOnes) & ~x & (0x80 * kOnes);
    return hit ? static_cast<unsigned>(__builtin_ctzll(hit)) / 8 : 8;
}

// The fast path keeps room for six bytes of text per byte of the format
// still to come, and a word: a bare integer conversion of two format bytes
// writes at most eleven, so no integer needs a room test of its own, and
// the word that the literal copy may store past a run always fits. Only a
// string is tested against that room.
constexpr size_t kFastPerByte = 6;
constexpr size_t kFastRoom = 8;

// The bounded formatter for a text the fast path does not take at all.
int FormatRecordGeneral(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte);

// The bounded formatter going on where the fast path stopped: n bytes of
// text written, p at a conversion's '%' (or, with str, behind a %s whose
// str_len bytes at str are still to be added), args at p's argument, whole
// the arguments from their start, fend the format's end.
int FormatRecordFrom(char *dst, size_t cap, size_t n, const char *fmt, const char *p,
                     const char *fend, va_list args, va_list whole, const char *str, size_t str_len,
                     bool zero_char, bool *zero_byte);

// As FormatRecordV. The literal runs are copied sixteen (or eight) bytes at
// a time, each block stored whole before it is searched, and a bare %d %i
// %u %x %X %s %c or %% is written straight into the buffer, in the room
// kept above. Anything else (a flag, a width, a length modifier, a string
// that may not fit) goes on in FormatRecordFrom.
// args: the arguments, which it takes; ap: the same from their start, left
// as they are, for the C library's fallback (a function that copies a
// va_list is never inlined, so the caller makes the copy).
__attribute__((always_inline)) inline int FormatRecordFast(char *dst, size_t cap, const char *fmt,
                                                           va_list args, va_list ap,
                                                           bool *zero_byte) {
    const size_t flen = strlen(fmt);
    // The room above for the whole format; a format shorter than a word or
    // longer than the room allows takes the general path.
    if (flen < 8 || cap <= flen * kFastPerByte + kFastRoom)
        return FormatRecordGeneral(dst, cap, fmt, ap, zero_byte);
    const char *p = fmt;
    const char *const fend = fmt + flen;
    char *d = dst;
    // The last byte a text may use; the terminating zero goes at most here.
    char *const dlim = dst + cap - 1;
    bool zero_char = false;
    const char *str = nullptr;
    size_t str_len = 0;
    for (;;) {
        // The literal run at p, up to its '%' or the format's end.
        for (;;) {
            const size_t rest = static_cast<size_t>(fend - p);
#ifdef __SSE2__
            if (rest >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
                const unsigned m =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
                if (m == 0) {
                    p += 16;
                    d += 16;
                    continue;
                }
                const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                p += k;
                d += k;
                break;
            }
            if (rest == 0) break;
            if (flen >= 16) {
                // The format's last sixteen bytes tell where the run ends;
                // its bytes are copied from p.
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(fend - 16));
                const unsigned m =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
                const unsigned hits = (m >> (16 - rest)) | (1u << rest);
                const unsigned k = static_cast<unsigned>(__builtin_ctz(hits));
                CopyShort(d, p, k);
                p += k;
                d += k;
                break;
            }
#endif
            uint64_t w;
            if (rest >= 8) {
                memcpy(&w, p, 8);
                memcpy(d, &w, 8);
                const unsigned k = FirstPercent(w);
                p += k;
                d += k;
                if (k < 8) break;
                continue;
            }
            if (rest == 0) break;
            // The format's last eight bytes, those before p shifted out;
            // the zero bytes shifted in are no '%'.
            memcpy(&w, fend - 8, 8);
            w >>= 8 * (8 - rest);
            memcpy(d, &w, 8);
            unsigned k = FirstPercent(w);
            if (k > rest) k = static_cast<unsigned>(rest);
            p += k;
            d += k;
            break;
        }
        if (p == fend) break;
        // A conversion at p. Here dlim - d >= kFastPerByte * (fend - p) +
        // kFastRoom holds, and stays true behind any conversion but a long
        // string's.
        // The record texts' most frequent conversions tested first, one by
        // one: a test each costs less than a table jump.
        const char conv = p[1];
        if (conv == 'd' || conv == 'i') {
            const int v = va_arg(args, int);
            // The magnitude in unsigned arithmetic, so that the most
            // negative value needs no special case.
            const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            const size_t len = DecimalDigits(mag) + (v < 0 ? 1 : 0);
            *d = '-';
            PutDecimal(d + len, mag);
            d += len;
        } else if (conv == 'x') {
            const uint32_t v = va_arg(args, unsigned int);
            const unsigned len = HexDigits(v);
            PutHexPairs(d + len, v, kHexPairs.lower, kLower);
            d += len;
        } else if (conv == 's') {
            const char *s = va_arg(args, const char *);
            if (s == nullptr) s = "(null)";
            const size_t len = strlen(s);
            const size_t after = kFastPerByte * static_cast<size_t>(fend - p - 2) + kFastRoom;
            if (len + after > static_cast<size_t>(dlim - d)) {
                // A long string: the bounded path copies what fits.
                str = s;
                str_len = len;
                p += 2;
                break;
            }
            CopyString(d, s, len);
            d += len;
        } else if (conv == 'X') {
            const uint32_t v = va_arg(args, unsigned int);
            const unsigned len = HexDigits(v);
            PutHexPairs(d + len, v, kHexPairs.upper, kUpper);
            d += len;
        } else if (conv == 'u') {
            const uint32_t v = va_arg(args, unsigned int);
            const unsigned len = DecimalDigits(v);
            PutDecimal(d + len, v);
            d += len;
        } else if (conv == 'c') {
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
            if (c == '\0') zero_char = true;
            *d++ = c;
        } else if (conv == '%') {
            *d++ = '%';
        } else {
            break;
        }
        p += 2;
    }
    int n;
    if (p != fend || str != nullptr) {
        // A conversion with flags, a width or a length modifier, or a text
        // that might not fit: the bounded path goes on from here.
        n = FormatRecordFrom(dst, cap, static_cast<size_t>(d - dst), fmt, p, fend, args, ap, str,
                             str_len, zero_char, zero_byte);
    } else {
        *d = '\0';
        *zero_byte = zero_char;
        n = static_cast<int>(d - dst);
    }
    return n;
}

} // namespace kdlt

#endif // KDLT_FORMAT_FAST_H
