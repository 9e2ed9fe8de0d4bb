// GBK (code page 936) to UTF-8 conversion of file names.
#include "Gb2312ToUtf8.h"
#include "Gb2312ToUtf8_internal.h"

#include <cstddef>
#include <cstring>

#define KBT_LOG_MODULE "Gb2312ToUtf8"
#include "LibLog.h"

namespace {

// The longest source taken: file names are a few dozen bytes.
constexpr uint32_t kSrcMax = 511;
constexpr uint16_t kBadUnit = 0xFFFF;

// The table column of every byte as a trail (trail - 0x40 for 0x40..0x7E,
// trail - 0x41 for 0x80..0xFE), kNoColumn for the bytes that have none
// (0x00..0x3F, 0x7F, 0xFF): one load instead of three range tests per pair.
constexpr uint8_t kNoColumn = 0xFF;
struct TrailColumns {
    uint8_t col[256];
};
constexpr TrailColumns MakeTrailColumns() {
    TrailColumns t{};
    for (unsigned b = 0; b < 256; ++b) {
        if (b >= 0x40 && b <= 0x7E)
            t.col[b] = static_cast<uint8_t>(b - 0x40);
        else if (b >= 0x80 && b <= 0xFE)
            t.col[b] = static_cast<uint8_t>(b - 0x41);
        else
            t.col[b] = kNoColumn;
    }
    return t;
}
constexpr TrailColumns kTrail = MakeTrailColumns();
static_assert(kTrail.col[0x40] == 0 && kTrail.col[0x7E] == 62 && kTrail.col[0x80] == 63 &&
                  kTrail.col[0xFE] == KBT_GBK_COLS - 1,
              "trail columns as the table is laid out");

// True for a lead byte 0x81..0xFE followed by a trail 0x40..0xFE: a pair in
// the GBK reading of a text (0x7F counts as a trail there).
inline bool IsGbkPair(uint32_t lead, uint32_t trail) {
    return lead - 0x81u < KBT_GBK_ROWS && trail - 0x40u < 0xBFu;
}

// ASCII runs are copied four bytes at a time (a 32-bit word on the target;
// file names are short, so wider words gain little on a 64-bit host).
using Word = uint32_t;
constexpr size_t kWord = sizeof(Word);

inline Word LoadWord(const uint8_t *p) {
    Word w;
    std::memcpy(&w, p, kWord);
    return w;
}

// True when every byte of w is 0x01..0x7F (ASCII, and no zero that would
// end the text). With every byte in that range, w - kOnes borrows nowhere
// and no high bit is set in it or in w. Otherwise the lowest byte that is
// zero (0xFF in w - kOnes) or 0x80 and up (its high bit in w) gets no
// borrow from below, so it always shows.
inline bool AllAsciiNoZero(Word w) {
    constexpr Word kOnes = static_cast<Word>(0x01010101u);
    constexpr Word kHighs = static_cast<Word>(0x80808080u);
    return (((w - kOnes) | w) & kHighs) == 0;
}

} // namespace

namespace kbt {
namespace gbk {

bool ReadsAsGbk(const uint8_t *p) {
    while (*p != 0) {
        if (*p < 0x80) {
            ++p;
        } else if (*p >= 0x81 && *p <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE) {
            p += 2;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace gbk
} // namespace kbt

namespace {

// True when the zero-terminated text has the structure of UTF-8: lead bytes
// with two to six leading ones, each followed by the continuation bytes it
// announces.
bool HasUtf8Structure(const uint8_t *p) {
    int pending = 0;
    for (; *p != 0; ++p) {
        const uint8_t b = *p;
        if (pending > 0) {
            if ((b & 0xC0) != 0x80) return false;
            --pending;
        } else if (b >= 0x80) {
            int ones = 0;
            for (uint8_t m = 0x80; m != 0 && (b & m) != 0; m >>= 1)
                ++ones;
            if (ones < 2 || ones > 6) return false;
            pending = ones - 1;
        }
    }
    return pending == 0;
}

} // namespace

using kbt::gbk::ReadsAsGbk;

int IsUtf8(const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    // A text that reads as GBK is taken as GBK even when it is valid UTF-8.
    if (ReadsAsGbk(p)) return 0;
    return HasUtf8Structure(p) ? 1 : 0;
}

namespace {

// The copy of a text that is already UTF-8: the whole zero-terminated text,
// refused when a caller's short src_len would let it overrun dst.
int CopyUtf8(const uint8_t *src, char *dst, uint32_t dst_len) {
    const char *text = reinterpret_cast<const char *>(src);
    const size_t len = std::strlen(text);
    if (len >= dst_len) return 0;
    std::memcpy(dst, text, len + 1);
    // The record belongs to the exported conversion, whichever path copied.
    KBT_LOG_AS("Gb2312ToUtf8", KDLT_LEVEL_WARN, "String is already UTF-8");
    return static_cast<int>(len);
}

// Writes a unit of the table as UTF-8 at d and returns the end. No entry is
// below 0x80 (the lowest is U+00A4), so it takes two bytes or three.
inline uint8_t *PutTableUnit(uint8_t *d, uint32_t u) {
    if (__builtin_expect(u < 0x800, 0)) {
        d[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        d[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        return d + 2;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The three bytes and a zero in one store. The fourth byte is at most
    // the terminator's place (the caller leaves three bytes before it), and
    // the next character or the terminator takes it.
    const uint32_t w = 0x008080E0u | (u >> 12) | ((u << 2) & 0x3F00u) | ((u & 0x3Fu) << 16);
    std::memcpy(d, &w, sizeof w);
#else
    d[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
    d[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
    d[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
#endif
    return d + 3;
}

// Writes one unit as UTF-8 at d when it fits before end; false when not.
inline bool PutUtf8(uint8_t *&d, const uint8_t *end, uint32_t u) {
    if (u < 0x80) {
        if (end - d < 1) return false;
        *d++ = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
        if (end - d < 2) return false;
        *d++ = static_cast<uint8_t>(0xC0 | (u >> 6));
        *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
        if (end - d < 3) return false;
        *d++ = static_cast<uint8_t>(0xE0 | (u >> 12));
        *d++ = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
    return true;
}

// Where the conversion stands: the next source byte and the next dst byte.
struct Cursor {
    const uint8_t *p;
    uint8_t *d;
};

// Converts the run from c.p on that keeps to the GBK reading and maps
// through the table: ASCII other than zero, and pairs whose trail has a
// column. It stops before anything else (a zero, 0x80, 0xFF, a lead with a
// bad trail or trail 0x7F), so at the latest at the terminator at pend,
// which it never passes. kRoomy: dst holds the worst case of the whole
// source, so nothing is checked per character; otherwise the run also stops
// where fewer than three bytes are left before end, and the exact checks
// take over.
template <bool kRoomy> inline void ConvertRun(Cursor &c, const uint8_t *pend, const uint8_t *end) {
    const uint8_t *p = c.p;
    uint8_t *d = c.d;
    // The terminator is no trail, and the word copy takes no zero.
    for (;;) {
        if (!kRoomy && end - d < 3) break;
        const uint32_t b = *p;
        if (b < 0x80) {
            if (b == 0) break;
            // p[1] is at most the terminator; a lone ASCII byte between
            // pairs costs one test more than a plain copy.
            if (p[1] < 0x80 && pend - p >= static_cast<ptrdiff_t>(kWord) &&
                (kRoomy || end - d >= static_cast<ptrdiff_t>(kWord))) {
                const Word w = LoadWord(p);
                if (AllAsciiNoZero(w)) {
                    std::memcpy(d, &w, kWord);
                    p += kWord;
                    d += kWord;
                    continue;
                }
            }
            *d++ = static_cast<uint8_t>(b);
            ++p;
            continue;
        }
        // p[1] is at most the terminator.
        const size_t row = b - 0x81u;
        const size_t col = kTrail.col[p[1]];
        if (row >= KBT_GBK_ROWS || col == kNoColumn) break;
        d = PutTableUnit(d, kGbkToUnicode[row * KBT_GBK_COLS + col]);
        p += 2;
    }
    c.p = p;
    c.d = d;
}

// The conversion in one pass over a source that ends at src_len (the byte
// there is its terminator): the GBK reading of IsUtf8, the decode and the
// encode walk the same positions, so they are done together. Only when the
// GBK reading breaks down is the text checked for UTF-8 as a whole; the
// results are those of the three passes. The common characters go through
// ConvertRun; what it leaves is taken here one character at a time.
int ConvertOnePass(const uint8_t *s, uint32_t src_len, char *dst, uint32_t dst_len) {
    uint8_t *const d0 = reinterpret_cast<uint8_t *>(dst);
    const uint8_t *const end = d0 + dst_len - 1; // the terminator's place
    // A source byte yields at most two bytes of UTF-8 (0x80 gives C2 80, a
    // pair three), except a lead byte at the end, which takes the terminator
    // as its trail and yields three: a dst of 2 * src_len + 2 bytes always
    // holds the text and its terminator, and ConvertRun needs no check per
    // character (it writes at most three bytes for two).
    // (src_len is at most kSrcMax here, so the sum does not wrap.)
    const bool roomy = dst_len >= 2u * src_len + 2u;
    bool reads_as_gbk = true;
    const uint8_t *const pend = s + src_len;
    Cursor c{s, d0};
    for (;;) {
        // A lead byte or 0xFF at the end steps over the terminator.
        if (c.p >= pend) break;
        if (roomy)
            ConvertRun<true>(c, pend, end);
        else
            ConvertRun<false>(c, pend, end);
        const uint32_t b = *c.p;
        if (b == 0) break; // the terminator, or a zero unit that ends the text
        uint32_t u;
        uint32_t step;
        bool leaves_gbk; // the character ends the GBK reading of the text
        if (b < 0x80) {
            u = b;
            step = 1;
            leaves_gbk = false;
        } else if (b == 0x80) {
            u = 0x80;
            step = 1;
            leaves_gbk = true;
        } else if (b == 0xFF) {
            u = kBadUnit; // and the next byte is skipped
            step = 2;
            leaves_gbk = true;
        } else {
            // A lead byte; its trail is consumed with it, valid or not, and a
            // lead at the end takes the terminator as its trail.
            const uint32_t t = c.p[1];
            const uint32_t col = kTrail.col[t];
            u = col == kNoColumn ? kBadUnit : kGbkToUnicode[(b - 0x81u) * KBT_GBK_COLS + col];
            step = 2;
            leaves_gbk = !IsGbkPair(b, t);
        }
        if (leaves_gbk && reads_as_gbk) {
            reads_as_gbk = false;
            if (HasUtf8Structure(s)) return CopyUtf8(s, dst, dst_len);
        }
        if (!PutUtf8(c.d, end, u)) {
            // The converted text does not fit, so nothing is converted;
            // unless the rest of the text ends the GBK reading and the text
            // turns out to be UTF-8. While the reading holds, the character
            // just taken kept to it and did not end the text, so the reading
            // goes on right after it.
            if (reads_as_gbk && !ReadsAsGbk(c.p + step) && HasUtf8Structure(s))
                return CopyUtf8(s, dst, dst_len);
            dst[0] = '\0';
            return 0;
        }
        c.p += step;
    }
    *c.d = '\0';
    return static_cast<int>(c.d - d0);
}

} // namespace

int Gb2312ToUtf8(const char *src, uint32_t src_len, char *dst, uint32_t dst_len) {
    if (dst == nullptr || src == nullptr) return 0;
    if (src_len == 0 || src_len >= dst_len) return 0;
    if (src_len > kSrcMax) return 0;

    // The conversion reads a source up to its terminator (a lead byte at
    // the end takes it as its trail), so a source that does not end at
    // src_len is refused, and dst is left as it was.
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    if (s[src_len] != 0) return 0;
    return ConvertOnePass(s, src_len, dst, dst_len);
}
