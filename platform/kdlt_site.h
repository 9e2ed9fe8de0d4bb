// Records whose text is split when the caller is compiled (C++ only).
//
//   KDLT_LOG_SITE(ctx, level, "module", func, "Text,Id=%d", id);
//
// writes the same record as
//
//   kdlt_Log(ctx, level, 0, "module", func, __LINE__, "Text,Id=%d", id);
//
// but the format literal is split into its literal runs and conversions at
// compile time, and the call site gets a function of its own that writes
// that text (a constant kdlt_Site per call site, kdlt.h); the arguments go
// over as an array of words instead of a variable argument list. Writing
// the record then scans no format and fetches no variable argument. A
// format that cannot be split (flags, widths, length modifiers, %p, ...)
// and every error or warning record go to kdlt_Log unchanged. The compiler
// checks the format against the arguments as it does for kdlt_Log.
#ifndef KDLT_SITE_H
#define KDLT_SITE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kdlt.h"
#include "kdlt_digits.h"

namespace kdlt {

// Where a call site's record comes from: its format literal, module and line.
struct SiteSrc {
    const char *fmt;
    const char *file;
    int line;
    int level;
};

// Only records of the information level and above it in verbosity get code
// of their own: error and warning records are rare, and keep the general
// formatter (kdlt_Log), so that the code made per call site goes to the
// records of the usual paths.
constexpr bool SiteSplitLevel(int level) { return level >= KDLT_LEVEL_INFO; }

// The bytes the conversions of a split text write at most.
constexpr size_t SiteConvBound(char c) {
    return c == 'd' || c == 'i' ? 11 : c == 'u' ? 10 : c == 'x' || c == 'X' ? 8 : c == 'c' ? 1 : 0;
}

constexpr bool IsSiteConv(char c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 's' || c == 'c';
}

// The shape of a format: whether it can be split, into how many pieces (a
// literal run and the conversion behind it; the last one has none), how
// many literal bytes and conversions it has, and whether one is a %c.
struct SiteShape {
    bool ok;
    size_t pieces;
    size_t lits;
    size_t convs;
    bool has_c;
    // Whether no text of the format can hold a control character: no %s,
    // no %c and none in the literal runs.
    bool plain;
};

constexpr SiteShape SiteShapeOf(const char *f) {
    SiteShape sh{true, 1, 0, 0, false, true};
    size_t run = 0;
    size_t bound = 0;
    for (size_t i = 0; f[i] != '\0'; ++i) {
        if (f[i] == '%' && f[i + 1] != '%') {
            const char c = f[i + 1];
            if (!IsSiteConv(c)) return SiteShape{false, 0, 0, 0, false, false};
            ++sh.pieces;
            ++sh.convs;
            sh.has_c = sh.has_c || c == 'c';
            if (c == 's' || c == 'c') sh.plain = false;
            bound += SiteConvBound(c);
            run = 0;
            ++i;
            continue;
        }
        if (f[i] == '%') ++i; // "%%": one '%'
        const auto b = static_cast<unsigned char>(f[i]);
        if (b < 0x20 || b == 0x7f) sh.plain = false;
        ++sh.lits;
        ++bound;
        if (++run > 255) return SiteShape{false, 0, 0, 0, false, false};
    }
    if (bound > KDLT_SITE_BOUND_MAX) return SiteShape{false, 0, 0, 0, false, false};
    return sh;
}

// One piece of a split text: len literal bytes at off, then the conversion
// conv (0: none); for a %s, rest is the most bytes the pieces behind it
// write.
struct SitePiece {
    unsigned short off;
    unsigned short rest;
    unsigned char len;
    char conv;
};

template <size_t P, size_t L> struct SitePlan {
    SitePiece pieces[P];
    char lits[L + 1];
};

template <size_t P, size_t L> constexpr SitePlan<P, L> SitePlanOf(const char *f) {
    SitePlan<P, L> plan{};
    size_t piece = 0;
    size_t lit = 0;
    size_t start = 0;
    size_t bounds[P] = {};
    for (size_t i = 0;; ++i) {
        const bool end = f[i] == '\0';
        if (end || (f[i] == '%' && f[i + 1] != '%')) {
            const char c = end ? '\0' : f[i + 1];
            plan.pieces[piece].off = static_cast<unsigned short>(start);
            plan.pieces[piece].len = static_cast<unsigned char>(lit - start);
            plan.pieces[piece].conv = c;
            bounds[piece] = (lit - start) + SiteConvBound(c);
            ++piece;
            if (end) break;
            start = lit;
            ++i;
            continue;
        }
        if (f[i] == '%') ++i;
        plan.lits[lit++] = f[i];
    }
    size_t rest = 0;
    for (size_t k = P; k-- > 0;) {
        plan.pieces[k].rest = static_cast<unsigned short>(rest);
        rest += bounds[k];
    }
    return plan;
}

// Writes piece I of *Plan at d, taking its word from args[I]; false when a
// string was cut at its room, which ends the text.
template <const auto *Plan, size_t I>
__attribute__((always_inline)) inline bool SitePieceOut(char *&d, const char *end,
                                                        const uintptr_t *args) {
    constexpr SitePiece pc = Plan->pieces[I];
    if constexpr (pc.len > 0) {
        memcpy(d, Plan->lits + pc.off, pc.len);
        d += pc.len;
    }
    if constexpr (pc.conv == 'd' || pc.conv == 'i') {
        const unsigned w = static_cast<unsigned>(args[I]);
        unsigned v = w;
        if (static_cast<int>(w) < 0) {
            *d++ = '-';
            v = 0u - w;
        }
        const unsigned k = DecimalDigits(v);
        PutDecimal(d + k, v);
        d += k;
    } else if constexpr (pc.conv == 'u') {
        const unsigned v = static_cast<unsigned>(args[I]);
        const unsigned k = DecimalDigits(v);
        PutDecimal(d + k, v);
        d += k;
    } else if constexpr (pc.conv == 'x' || pc.conv == 'X') {
        const unsigned v = static_cast<unsigned>(args[I]);
        const unsigned k = HexDigits(v);
        if constexpr (pc.conv == 'x')
            PutHexPairs(d + k, v, kHexPairs.lower, kLower);
        else
            PutHexPairs(d + k, v, kHexPairs.upper, kUpper);
        d += k;
    } else if constexpr (pc.conv == 'c') {
        *d++ = static_cast<char>(static_cast<unsigned char>(args[I]));
    } else if constexpr (pc.conv == 's') {
        // The word is the string's pointer as the caller gave it.
        const char *s =
            reinterpret_cast<const char *>(args[I]); // NOLINT(performance-no-int-to-ptr)
        if (s == nullptr) s = "(null)";
        const size_t room = static_cast<size_t>(end - d) - pc.rest;
        const size_t k = StringLength(s, room);
        CopyString(d, s, k);
        d += k;
        return k != room;
    }
    return true;
}

template <const auto *Plan, bool HasC, size_t... I>
__attribute__((always_inline)) inline size_t SiteFormatOf(char *dst, const char *end,
                                                          const uintptr_t *args,
                                                          std::index_sequence<I...> /*pieces*/) {
    char *d = dst;
    (void)(SitePieceOut<Plan, I>(d, end, args) && ...);
    const size_t n = static_cast<size_t>(d - dst);
    if constexpr (HasC) {
        // A zero of a %c ends the text, unless the "..." of a longer text
        // covers it.
        const size_t kept = static_cast<size_t>(end - dst) - KDLT_SITE_BOUND_MAX;
        const size_t before = n < kept ? n : kept - 4;
        const size_t z = strnlen(dst, before);
        if (z < before) return z;
    }
    return n;
}

// The format function of one call site (kdlt_SiteFormat).
template <const auto *Plan, size_t P, bool HasC>
size_t SiteFormat(char *dst, const char *end, const uintptr_t *args) {
    return SiteFormatOf<Plan, HasC>(dst, end, args, std::make_index_sequence<P>{});
}

// One argument as a word: an integer (at most an int, as the format's
// check makes sure) as unsigned int, a string as its pointer.
template <class T> inline uintptr_t SiteWord(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(v);
    } else {
        static_assert(std::is_enum_v<T> || (std::is_integral_v<T> && sizeof(T) <= sizeof(int)),
                      "a split text takes int-sized integers and strings");
        return static_cast<uintptr_t>(static_cast<unsigned>(v));
    }
}

// The length of a function name known when compiling (a string literal or
// __func__), else KDLT_FUNC_LEN_UNKNOWN.
template <class T> constexpr size_t SiteFuncLen(const T & /*func*/) {
    if constexpr (std::is_array_v<T>)
        return std::extent_v<T> - 1;
    else
        return KDLT_FUNC_LEN_UNKNOWN;
}

// The constant site: its source, its format function and its line's text.
constexpr kdlt_Site SiteOf(const SiteSrc &src, kdlt_SiteFormat format, bool plain) {
    kdlt_Site site{};
    site.file = src.file;
    site.format = format;
    site.line = src.line;
    site.file_len = static_cast<unsigned short>(std::char_traits<char>::length(src.file));
    site.plain = plain ? 1 : 0;
    // ":<line> ", the line's digits written backwards first.
    char digits[12] = {};
    size_t k = 0;
    unsigned v =
        src.line < 0 ? 0u - static_cast<unsigned>(src.line) : static_cast<unsigned>(src.line);
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t n = 0;
    site.line_text[n++] = ':';
    if (src.line < 0) site.line_text[n++] = '-';
    while (k > 0)
        site.line_text[n++] = digits[--k];
    site.line_text[n++] = ' ';
    site.line_len = static_cast<unsigned char>(n);
    return site;
}

// Never called: the compiler checks the format against the arguments.
inline void SiteCheckFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void SiteCheckFormat(const char * /*fmt*/, ...) {}

template <class Src, class... A>
inline void LogSite(int ctx, int level, const char *func, size_t func_len, Src src, const char *fmt,
                    A... a) {
    constexpr SiteSrc s = src();
    constexpr SiteShape shape = SiteShapeOf(s.fmt);
    if constexpr (SiteSplitLevel(s.level) && shape.ok && shape.convs == sizeof...(A)) {
        (void)fmt;
        static constexpr SitePlan<shape.pieces, shape.lits> plan =
            SitePlanOf<shape.pieces, shape.lits>(s.fmt);
        static constexpr kdlt_Site site =
            SiteOf(s, &SiteFormat<&plan, shape.pieces, shape.has_c>, shape.plain);
        const uintptr_t words[sizeof...(A) + 1] = {SiteWord(a)..., 0};
        kdlt_LogSite(ctx, level, &site, func, func_len, words);
    } else {
        (void)func_len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        kdlt_Log(ctx, level, 0, s.file, func, s.line, fmt, a...);
#pragma GCC diagnostic pop
    }
}

} // namespace kdlt

#define KDLT_SITE_FMT_(fmt, ...) fmt
// The record as kdlt_Log(ctx, level, 0, file, func, __LINE__, ...) writes it.
// file, the format and the level are constants; func is a string literal,
// __func__ or a pointer to a string (never a buffer: an array's length is
// taken as the name's).
#define KDLT_LOG_SITE(ctx, level, file, func, ...)                                                 \
    (false ? ::kdlt::SiteCheckFormat(__VA_ARGS__)                                                  \
           : ::kdlt::LogSite((ctx), (level), (func), ::kdlt::SiteFuncLen(func),                    \
                             [] {                                                                  \
                                 return ::kdlt::SiteSrc{KDLT_SITE_FMT_(__VA_ARGS__, 0), (file),    \
                                                        __LINE__, (level)};                        \
                             },                                                                    \
                             __VA_ARGS__))

#endif // KDLT_SITE_H
