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

} // namespace gbk
} // namespace kbt

using kbt::gbk::HasUtf8Structure;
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
int CopyUtf8(const char *src, char *dst, uint32_t dst_len) {
    const size_t len = std::strlen(src);
    if (len >= dst_len) return 0;
    std::memcpy(dst, src, len + 1);
    // The record belongs to the exported conversion, whichever path copied.
    KBT_LOG_AS("Gb2312ToUtf8", KDLT_LEVEL_WARN, "String is already UTF-8");
    return static_cast<int>(len);
}

// Writes one unit as UTF-8 at d; the caller knows that it fits.
inline void PutUtf8Unchecked(uint8_t *&d, uint16_t u) {
    if (u < 0x80) {
        *d++ = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
        *d++ = static_cast<uint8_t>(0xC0 | (u >> 6));
        *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
    } else {
        *d++ = static_cast<uint8_t>(0xE0 | (u >> 12));
        *d++ = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        *d++ = static_cast<uint8_t>(0x80 | (u & 0x3F));
    }
}

// Writes one unit as UTF-8 at d when it fits before end; false when not.
inline bool PutUtf8(uint8_t *&d, const uint8_t *end, uint16_t u) {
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

// The conversion in one pass over a source that ends at src_len (the byte
// there is its terminator): the GBK
// reading of IsUtf8, the decode and the encode walk the same positions, so
// they are done together. Only when the GBK reading breaks down is the text
// checked for UTF-8 as a whole; the results are those of the three passes.
int ConvertOnePass(const uint8_t *s, uint32_t src_len, char *dst, uint32_t dst_len) {
    uint8_t *d = reinterpret_cast<uint8_t *>(dst);
    const uint8_t *const end = d + dst_len - 1; // the terminator's place
    // A source byte yields at most two bytes of UTF-8 (0x80 gives C2 80, a
    // pair three), except a lead byte at the end, which takes the terminator
    // as its trail and yields three: a dst of 2 * src_len + 2 bytes always
    // holds the text and its terminator, and needs no check per character.
    const bool roomy = dst_len >= 2u * src_len + 2u;
    bool reads_as_gbk = true;
    bool fits = true;
    for (uint32_t i = 0; i < src_len;) {
        const uint8_t b = s[i];
        uint16_t u;
        if (b < 0x80) {
            if (b == 0) break; // a zero unit ends the decoded text
            u = b;
            i += 1;
        } else if (b != 0x80 && b != 0xFF) {
            // A lead byte; its trail is consumed with it, valid or not, and a
            // lead at the end takes the terminator as its trail.
            const uint8_t t = s[i + 1];
            i += 2;
            if (t >= 0x40 && t <= 0xFE) {
                u = t == 0x7F ? kBadUnit
                              : kGbkToUnicode[(b - 0x81u) * KBT_GBK_COLS + (t - 0x40u) -
                                              (t > 0x7F ? 1u : 0u)];
            } else {
                u = kBadUnit;
                if (reads_as_gbk) {
                    reads_as_gbk = false;
                    if (HasUtf8Structure(s))
                        return CopyUtf8(reinterpret_cast<const char *>(s), dst, dst_len);
                }
            }
        } else {
            // 0x80 and 0xFF end the GBK reading of the text.
            if (reads_as_gbk) {
                reads_as_gbk = false;
                if (HasUtf8Structure(s))
                    return CopyUtf8(reinterpret_cast<const char *>(s), dst, dst_len);
            }
            u = b == 0x80 ? 0x80 : kBadUnit;
            i += b == 0x80 ? 1 : 2;
        }
        if (roomy) {
            PutUtf8Unchecked(d, u);
        } else if (fits) {
            // Past the end of dst the walk goes on: the rest of the text may
            // still turn out to be UTF-8.
            fits = PutUtf8(d, end, u);
        }
    }
    if (!fits) {
        dst[0] = '\0';
        return 0;
    }
    *d = '\0';
    return static_cast<int>(d - reinterpret_cast<uint8_t *>(dst));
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
