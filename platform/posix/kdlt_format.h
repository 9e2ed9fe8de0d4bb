// The record text formatter of the logging service.
//
// It writes the conversions the library's and the platform's record texts
// use (%d %i %u %x %X %s %p %c %%, with the flags "-" and "0", a field
// width, and the length modifiers l, ll and z on the integer conversions)
// straight into the caller's buffer, giving the same bytes as the C
// library's vsnprintf: a NULL %s is "(null)", a NULL %p "(nil)". Any other
// conversion (a precision, "*", "+", "#", floating point, ...) hands the
// whole format to vsnprintf, so the result is always the C library's.
// The decimal digit and short copy helpers below are shared with the line
// prefix of the standard-error backend. Not part of the installed
// interface.
#ifndef KDLT_FORMAT_H
#define KDLT_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kdlt {

// Formats like vsnprintf(dst, cap, fmt, ap): at most cap - 1 bytes and a
// terminating zero (nothing when cap is 0); returns the length the whole
// text has, or a negative value for a format the C library refuses.
int FormatV(char *dst, size_t cap, const char *fmt, va_list ap);

// The same, and *zero_byte tells whether the text may hold a zero byte
// before its end (a %c of zero, or a text the C library formatted): when
// false, the length returned is the text's string length as far as stored.
int FormatV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte);

// As the one above, for a buffer whose bytes behind the text need not be
// kept: the text, its terminating zero and the result are the same, but
// any byte of dst before cap may have been written. Faster: the literal
// parts of the format are copied a word at a time.
int FormatRecordV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte);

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

// Copies k bytes, few instructions for the short pieces of a record: two
// overlapping word moves instead of a call for up to 16 bytes.
inline void CopyShort(char *d, const char *s, size_t k) {
    if (k >= 8) {
        if (k > 16) {
            memcpy(d, s, k);
            return;
        }
        uint64_t a;
        uint64_t b;
        memcpy(&a, s, 8);
        memcpy(&b, s + k - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + k - 8, &b, 8);
    } else if (k >= 4) {
        uint32_t a;
        uint32_t b;
        memcpy(&a, s, 4);
        memcpy(&b, s + k - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + k - 4, &b, 4);
    } else if (k > 0) {
        d[0] = s[0];
        d[k / 2] = s[k / 2];
        d[k - 1] = s[k - 1];
    }
}

} // namespace kdlt

#endif // KDLT_FORMAT_H
