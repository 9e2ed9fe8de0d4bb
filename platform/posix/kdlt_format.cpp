// The record text formatter (kdlt_format.h): one pass over the format,
// writing into the caller's buffer, no locale, no heap, no vsnprintf for
// the conversions the record texts use.
#include "kdlt_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace kdlt {
namespace {

// Output bounded like snprintf's: every byte counts towards the length, the
// ones beyond cap - 1 are not stored.
struct Out {
    char *dst;
    size_t cap;
    size_t n = 0;

    void Put(char c) {
        if (n + 1 < cap) dst[n] = c;
        ++n;
    }
    void Append(const char *s, size_t len) {
        if (n + 1 < cap) {
            const size_t room = cap - 1 - n;
            const size_t k = len < room ? len : room;
            // The pieces of a record are mostly a few bytes: a loop is
            // cheaper than a call for them.
            if (k <= 16) {
                for (size_t i = 0; i < k; ++i)
                    dst[n + i] = s[i];
            } else {
                memcpy(dst + n, s, k);
            }
        }
        n += len;
    }
    void Fill(char c, size_t count) {
        if (count == 0) return;
        if (n + 1 < cap) {
            const size_t room = cap - 1 - n;
            memset(dst + n, c, count < room ? count : room);
        }
        n += count;
    }
    // Writes the buffer it points to, so it is not a const member.
    // NOLINTNEXTLINE(readability-make-member-function-const)
    void End() {
        if (cap > 0) dst[n < cap ? n : cap - 1] = '\0';
    }
};

struct Spec {
    bool left = false; // "-": pad on the right
    bool zero = false; // "0": pad numbers with zeros after the sign
    size_t width = 0;
};

// Writes body (with an optional sign or prefix in front) padded to the
// field width as the flags say.
inline void Field(Out &o, const Spec &s, const char *prefix, size_t prefix_len, const char *body,
                  size_t body_len) {
    const size_t len = prefix_len + body_len;
    const size_t pad = s.width > len ? s.width - len : 0;
    if (s.left) {
        o.Append(prefix, prefix_len);
        o.Append(body, body_len);
        o.Fill(' ', pad);
    } else if (s.zero) {
        o.Append(prefix, prefix_len);
        o.Fill('0', pad);
        o.Append(body, body_len);
    } else {
        o.Fill(' ', pad);
        o.Append(prefix, prefix_len);
        o.Append(body, body_len);
    }
}

// The digits of v in base 10 or 16 at the end of a buffer that ends at
// end (24 bytes are enough); returns where they start. Constant divisors
// and 32-bit arithmetic where the value allows, no division instruction.
char *Decimal(char *end, unsigned long long v) {
    char *p = end;
    while (v > 0xFFFFFFFFull) {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    uint32_t w = static_cast<uint32_t>(v);
    do {
        *--p = static_cast<char>('0' + w % 10);
        w /= 10;
    } while (w != 0);
    return p;
}

char *Hex(char *end, unsigned long long v, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    do {
        *--p = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    return p;
}

enum class Len { None, L, LL, Z };

} // namespace

int FormatV(char *dst, size_t cap, const char *fmt, va_list ap) {
    va_list whole;
    va_copy(whole, ap);
    Out o{dst, cap};
    const char *p = fmt;
    for (;;) {
        const char *lit = p;
        p = strchrnul(p, '%');
        o.Append(lit, static_cast<size_t>(p - lit));
        if (*p == '\0') break;
        ++p; // '%'

        Spec s;
        for (;; ++p) {
            if (*p == '-')
                s.left = true;
            else if (*p == '0')
                s.zero = true;
            else
                break;
        }
        bool has_width = false;
        while (*p >= '0' && *p <= '9') {
            has_width = true;
            s.width = s.width * 10 + static_cast<size_t>(*p - '0');
            if (s.width > 4096) goto other; // not a record's width
            ++p;
        }
        if (s.left) s.zero = false;

        {
            Len len = Len::None;
            if (*p == 'l') {
                ++p;
                len = Len::L;
                if (*p == 'l') {
                    ++p;
                    len = Len::LL;
                }
            } else if (*p == 'z') {
                ++p;
                len = Len::Z;
            }

            const char conv = *p;
            char buf[24];
            char *const end = buf + sizeof buf;
            switch (conv) {
            case 'd':
            case 'i': {
                long long v;
                // long and long long are one type on 64-bit hosts, not on the
                // 32-bit target.
                // NOLINTBEGIN(bugprone-branch-clone)
                switch (len) {
                case Len::None: v = va_arg(ap, int); break;
                case Len::L: v = va_arg(ap, long); break;
                case Len::LL: v = va_arg(ap, long long); break;
                default: v = va_arg(ap, ssize_t); break;
                }
                // NOLINTEND(bugprone-branch-clone)
                // The magnitude in unsigned arithmetic, so that the most
                // negative value needs no special case.
                const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                                     : static_cast<unsigned long long>(v);
                const char *d = Decimal(end, mag);
                Field(o, s, "-", v < 0 ? 1 : 0, d, static_cast<size_t>(end - d));
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v;
                // NOLINTBEGIN(bugprone-branch-clone)
                switch (len) {
                case Len::None: v = va_arg(ap, unsigned int); break;
                case Len::L: v = va_arg(ap, unsigned long); break;
                case Len::LL: v = va_arg(ap, unsigned long long); break;
                default: v = va_arg(ap, size_t); break;
                }
                // NOLINTEND(bugprone-branch-clone)
                const char *d = conv == 'u' ? Decimal(end, v) : Hex(end, v, conv == 'X');
                Field(o, s, "", 0, d, static_cast<size_t>(end - d));
                break;
            }
            case 'c':
            case 's':
            case 'p': {
                if (len != Len::None || s.zero) goto other;
                if (conv == 'c') {
                    const char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
                    Field(o, s, "", 0, &c, 1);
                } else if (conv == 's') {
                    const char *str = va_arg(ap, const char *);
                    if (str == nullptr) str = "(null)";
                    Field(o, s, "", 0, str, strlen(str));
                } else {
                    const void *ptr = va_arg(ap, const void *);
                    if (ptr == nullptr) {
                        Field(o, s, "", 0, "(nil)", 5);
                    } else {
                        const char *d = Hex(end, reinterpret_cast<uintptr_t>(ptr), false);
                        Field(o, s, "0x", 2, d, static_cast<size_t>(end - d));
                    }
                }
                break;
            }
            case '%':
                if (len != Len::None || has_width || s.left || s.zero) goto other;
                o.Put('%');
                break;
            default: goto other;
            }
            ++p;
        }
    }
    va_end(whole);
    o.End();
    return o.n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(o.n);

other:
    // A conversion outside the set above: the C library formats the whole
    // text, from the arguments as they were at the start.
    {
        const int n = vsnprintf(dst, cap, fmt, whole);
        va_end(whole);
        return n;
    }
}

} // namespace kdlt
