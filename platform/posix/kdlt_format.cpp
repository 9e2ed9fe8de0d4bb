// The record text formatter (kdlt_format.h): one pass over the format,
// writing into the caller's buffer, no locale, no heap, no vsnprintf for
// the conversions the record texts use.
//
// The common case is a short text into a large buffer: literal bytes are
// copied eight at a time without a room test, and a conversion letter right
// behind '%' (no flag, width or length) writes its digits straight into the
// buffer. Everything else, and any write near the end of the buffer, takes
// the bounded general path.
#include "kdlt_format.h"
#include "kdlt_format_fast.h"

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
    size_t lim; // bytes that may be stored: cap - 1, or 0 when cap is 0
    size_t n = 0;

    size_t Room() const { return n < lim ? lim - n : 0; }
    // Whether k more bytes may be stored (n may be past lim: it counts the
    // bytes that are not stored too).
    bool Fits(size_t k) const { return n + k <= lim; }
    void Put(char c) {
        if (n < lim) dst[n] = c;
        ++n;
    }
    void Append(const char *s, size_t len) {
        const size_t room = Room();
        CopyShort(dst + n, s, len < room ? len : room);
        n += len;
    }
    void Fill(char c, size_t count) {
        if (count == 0) return;
        const size_t room = Room();
        memset(dst + n, c, count < room ? count : room);
        n += count;
    }
};

// v / 10000, leaving v % 10000 in *rem, in 16-bit pieces: every step
// divides a 32-bit value by a constant, so a 32-bit target needs no call
// to a 64-bit division helper.
inline uint64_t Div10000(uint64_t v, uint32_t *rem) {
    uint32_t r = 0;
    uint64_t q = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        const uint32_t t = (r << 16) | static_cast<uint32_t>((v >> shift) & 0xFFFF);
        const uint32_t qt = t / 10000;
        r = t - qt * 10000;
        q |= static_cast<uint64_t>(qt) << shift;
    }
    *rem = r;
    return q;
}

// The digits of v in base 10 at the end of a buffer that ends at end (20
// bytes are enough); returns where they start.
char *Decimal(char *end, unsigned long long v) {
    char *p = end;
    while (v > 0xFFFFFFFFull) {
        uint32_t r;
        v = Div10000(v, &r);
        p -= 4;
        memcpy(p, Pair(r / 100), 2);
        memcpy(p + 2, Pair(r % 100), 2);
    }
    const uint32_t w = static_cast<uint32_t>(v);
    PutDecimal(p, w);
    return p - DecimalDigits(w);
}

// Writes the hexadecimal digits of v so that they end just before end.
inline void PutHex(char *end, uint32_t v, const char *digits) {
    do {
        *--end = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
}

char *Hex(char *end, unsigned long long v, bool upper) {
    const char *digits = upper ? kUpper : kLower;
    char *p = end;
    do {
        *--p = digits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    return p;
}

// The bytes that end a run of literal bytes: '%' and the end of the format.
struct StopBytes {
    bool stop[256];
    constexpr StopBytes() : stop() {
        stop[0] = true;
        stop[static_cast<unsigned char>('%')] = true;
    }
};
constexpr StopBytes kStop;

// Copies the literal bytes at p up to the next '%' or the end of the
// format; returns where it stopped. The first eight bytes are copied one by
// one (most runs of a record are shorter), the rest of a longer run with
// the C library's search and one copy.
inline const char *Literal(Out &o, const char *p) {
    if (o.Fits(8)) {
        char *d = o.dst + o.n;
        for (int k = 0; k < 8; ++k) {
            const char c = p[k];
            if (kStop.stop[static_cast<unsigned char>(c)]) {
                o.n += static_cast<size_t>(k);
                return p + k;
            }
            d[k] = c;
        }
        o.n += 8;
        p += 8;
        const char *e = strchrnul(p, '%');
        o.Append(p, static_cast<size_t>(e - p));
        return e;
    }
    for (;; ++p) {
        const char c = *p;
        if (kStop.stop[static_cast<unsigned char>(c)]) return p;
        o.Put(c);
    }
}

// As Literal, for a buffer whose bytes behind the text may be overwritten:
// eight bytes at a time, each word stored whole before it is searched. The
// format's end fend is known, so no read goes past it.
inline const char *LiteralWords(Out &o, const char *fmt, const char *p, const char *fend) {
    if (!o.Fits(static_cast<size_t>(fend - p) + 8)) return Literal(o, p);
    char *d = o.dst + o.n;
    const char *const start = p;
    for (;;) {
        const size_t rest = static_cast<size_t>(fend - p);
        uint64_t w;
        if (rest >= 8) {
            memcpy(&w, p, 8);
            memcpy(d, &w, 8);
            const unsigned k = FirstPercent(w);
            if (k < 8) {
                p += k;
                break;
            }
            p += 8;
            d += 8;
            continue;
        }
        if (rest == 0) break;
        if (fend - fmt >= 8) {
            // The format's last eight bytes, those before p shifted out.
            memcpy(&w, fend - 8, 8);
            w >>= 8 * (8 - rest);
        } else {
            w = 0;
            for (size_t i = 0; i < rest; ++i)
                w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        }
        memcpy(d, &w, 8);
        const unsigned k = FirstPercent(w);
        p += k < rest ? k : rest;
        break;
    }
    o.n += static_cast<size_t>(p - start);
    return p;
}

struct Spec {
    bool left = false; // "-": pad on the right
    bool zero = false; // "0": pad numbers with zeros after the sign
    size_t width = 0;
};

// Writes body (with an optional sign or prefix in front) padded to the
// field width as the flags say.
void Field(Out &o, const Spec &s, const char *prefix, size_t prefix_len, const char *body,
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

enum class Len { None, L, LL, Z };

// Room a bare integer conversion needs to be written straight into the
// buffer: a sign and the ten digits of a 32-bit value.
constexpr size_t kIntRoom = 11;

// A conversion with flags, a width or a length modifier at p, behind its
// '%': writes it and returns where the format goes on, or nullptr for one
// that only the C library formats. Out of line: it keeps the common path
// small.
__attribute__((noinline)) const char *Conversion(Out &o, const char *p, va_list *ap,
                                                 bool *zero_char) {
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
        if (s.width > 4096) return nullptr; // not a record's width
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
        const char *prefix = "";
        size_t prefix_len = 0;
        const char *body = buf;
        size_t body_len = 0;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v;
            // long and long long are one type on 64-bit hosts, not on the
            // 32-bit target.
            // NOLINTBEGIN(bugprone-branch-clone)
            switch (len) {
            case Len::None: v = va_arg(*ap, int); break;
            case Len::L: v = va_arg(*ap, long); break;
            case Len::LL: v = va_arg(*ap, long long); break;
            default: v = va_arg(*ap, ssize_t); break;
            }
            // NOLINTEND(bugprone-branch-clone)
            const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                                 : static_cast<unsigned long long>(v);
            body = Decimal(end, mag);
            body_len = static_cast<size_t>(end - body);
            prefix = "-";
            prefix_len = v < 0 ? 1 : 0;
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v;
            // NOLINTBEGIN(bugprone-branch-clone)
            switch (len) {
            case Len::None: v = va_arg(*ap, unsigned int); break;
            case Len::L: v = va_arg(*ap, unsigned long); break;
            case Len::LL: v = va_arg(*ap, unsigned long long); break;
            default: v = va_arg(*ap, size_t); break;
            }
            // NOLINTEND(bugprone-branch-clone)
            body = conv == 'u' ? Decimal(end, v) : Hex(end, v, conv == 'X');
            body_len = static_cast<size_t>(end - body);
            break;
        }
        case 'c':
        case 's':
        case 'p': {
            if (len != Len::None || s.zero) return nullptr;
            if (conv == 'c') {
                buf[0] = static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int)));
                if (buf[0] == '\0') *zero_char = true;
                body_len = 1;
            } else if (conv == 's') {
                const char *str = va_arg(*ap, const char *);
                body = str != nullptr ? str : "(null)";
                body_len = strlen(body);
            } else {
                const void *ptr = va_arg(*ap, const void *);
                if (ptr == nullptr) {
                    body = "(nil)";
                    body_len = 5;
                } else {
                    body = Hex(end, reinterpret_cast<uintptr_t>(ptr), false);
                    body_len = static_cast<size_t>(end - body);
                    prefix = "0x";
                    prefix_len = 2;
                }
            }
            break;
        }
        case '%':
            if (len != Len::None || has_width || s.left || s.zero) return nullptr;
            body = "%";
            body_len = 1;
            break;
        default: return nullptr;
        }
        Field(o, s, prefix, prefix_len, body, body_len);
        return p + 1;
    }
}

// The formatter from p on, with o.n bytes of the text already written and
// args at the conversion p starts with; whole: the arguments from their
// start, for the C library's fallback. kWords: the bytes of o.dst behind
// the text may be overwritten (LiteralWords; fend is the format's end).
template <bool kWords>
int FormatFrom(Out o, size_t cap, const char *fmt, const char *p, const char *fend, va_list *ap,
               va_list whole, bool zero_char, bool *zero_byte) {
    for (;;) {
        p = kWords ? LiteralWords(o, fmt, p, fend) : Literal(o, p);
        if (*p == '\0') break;
        ++p; // '%'

        // A conversion letter right behind the '%'.
        switch (*p) {
        case 'd':
        case 'i': {
            const int v = va_arg(*ap, int);
            // The magnitude in unsigned arithmetic, so that the most
            // negative value needs no special case.
            const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            const unsigned digits = DecimalDigits(mag);
            const size_t len = digits + (v < 0 ? 1 : 0);
            if (o.Fits(kIntRoom)) {
                char *d = o.dst + o.n;
                *d = '-';
                PutDecimal(d + len, mag);
                o.n += len;
            } else {
                char buf[24];
                buf[0] = '-';
                PutDecimal(buf + len, mag);
                o.Append(buf, len);
            }
            ++p;
            continue;
        }
        case 'u': {
            const uint32_t v = va_arg(*ap, unsigned int);
            const unsigned digits = DecimalDigits(v);
            if (o.Fits(kIntRoom)) {
                PutDecimal(o.dst + o.n + digits, v);
                o.n += digits;
            } else {
                char buf[24];
                PutDecimal(buf + digits, v);
                o.Append(buf, digits);
            }
            ++p;
            continue;
        }
        case 'x':
        case 'X': {
            const uint32_t v = va_arg(*ap, unsigned int);
            const char *digits = *p == 'X' ? kUpper : kLower;
            const unsigned len = HexDigits(v);
            if (o.Fits(kIntRoom)) {
                PutHex(o.dst + o.n + len, v, digits);
                o.n += len;
            } else {
                char buf[24];
                PutHex(buf + len, v, digits);
                o.Append(buf, len);
            }
            ++p;
            continue;
        }
        case 's': {
            const char *str = va_arg(*ap, const char *);
            if (str == nullptr) str = "(null)";
            o.Append(str, strlen(str));
            ++p;
            continue;
        }
        case 'c': {
            const char c = static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int)));
            if (c == '\0') zero_char = true;
            o.Put(c);
            ++p;
            continue;
        }
        case '%':
            o.Put('%');
            ++p;
            continue;
        default: break;
        }

        // Flags, a width or a length modifier.
        Out general = o;
        p = Conversion(general, p, ap, &zero_char);
        if (p == nullptr) {
            // A conversion outside the set above: the C library formats the
            // whole text, from the arguments as they were at the start. Its
            // text may hold a zero byte of a %c.
            *zero_byte = true;
            return vsnprintf(o.dst, cap, fmt, whole);
        }
        o.n = general.n;
    }
    if (cap > 0) o.dst[o.n < o.lim ? o.n : o.lim] = '\0';
    *zero_byte = zero_char;
    return o.n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(o.n);
}

// The formatter; the caller's ap stays at the arguments' start, for the C
// library's fallback.
// dst is written through the Out it starts (which clang-tidy does not see).
template <bool kWords>
int Format(char *dst, // NOLINT(readability-non-const-parameter)
           size_t cap, const char *fmt, va_list ap, bool *zero_byte) {
    va_list args;
    va_copy(args, ap);
    const Out o{dst, cap > 0 ? cap - 1 : 0};
    const char *const fend = kWords ? fmt + strlen(fmt) : nullptr;
    const int n = FormatFrom<kWords>(o, cap, fmt, fmt, fend, &args, ap, false, zero_byte);
    va_end(args);
    return n;
}

} // namespace

int FormatV(char *dst, size_t cap, const char *fmt, va_list ap) {
    bool zero_byte;
    return Format<false>(dst, cap, fmt, ap, &zero_byte);
}

int FormatV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte) {
    return Format<false>(dst, cap, fmt, ap, zero_byte);
}

int FormatRecordV(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte) {
    va_list args;
    va_copy(args, ap);
    const int n = FormatRecordFast(dst, cap, fmt, args, ap, zero_byte);
    va_end(args);
    return n;
}

int FormatRecordGeneral(char *dst, size_t cap, const char *fmt, va_list ap, bool *zero_byte) {
    return Format<true>(dst, cap, fmt, ap, zero_byte);
}

int FormatRecordFrom(char *dst, // NOLINT(readability-non-const-parameter): written through o
                     size_t cap, size_t n, const char *fmt, const char *p, const char *fend,
                     va_list args, va_list whole, const char *str, size_t str_len, bool zero_char,
                     bool *zero_byte) {
    Out o{dst, cap - 1, n};
    if (str != nullptr) o.Append(str, str_len);
    va_list rest;
    va_copy(rest, args);
    const int r = FormatFrom<true>(o, cap, fmt, p, fend, &rest, whole, zero_char, zero_byte);
    va_end(rest);
    return r;
}

} // namespace kdlt
