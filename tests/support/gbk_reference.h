// A plain reference of IsUtf8 and Gb2312ToUtf8 for the tests and the fuzz
// target: the UTF-8 test, the decode into units and the encode as three
// separate passes, written as simply as possible and sharing nothing with
// the production code but the code page table.
#ifndef KBT_TEST_GBK_REFERENCE_H
#define KBT_TEST_GBK_REFERENCE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Gb2312ToUtf8.h"

namespace kbttest {
namespace gbkref {

inline bool ReadsAsGbk(const uint8_t *p) {
    while (*p != 0) {
        if (*p < 0x80)
            p += 1;
        else if (*p >= 0x81 && *p <= 0xFE && p[1] >= 0x40 && p[1] <= 0xFE)
            p += 2;
        else
            return false;
    }
    return true;
}

inline bool Utf8Structure(const uint8_t *p) {
    int pending = 0;
    for (; *p != 0; ++p) {
        if (pending > 0) {
            if ((*p & 0xC0) != 0x80) return false;
            --pending;
        } else if (*p >= 0x80) {
            int ones = 0;
            while (ones < 8 && (*p & (0x80 >> ones)) != 0)
                ++ones;
            if (ones < 2 || ones > 6) return false;
            pending = ones - 1;
        }
    }
    return pending == 0;
}

inline int IsUtf8(const uint8_t *p) {
    return *p != 0 && !ReadsAsGbk(p) && Utf8Structure(p) ? 1 : 0;
}

// The text dst receives, or false when the call leaves dst untouched; the
// result in *result.
inline bool Convert(const uint8_t *s, uint32_t src_len, uint32_t dst_len, std::string &out,
                    int *result) {
    *result = 0;
    if (src_len == 0 || src_len >= dst_len || src_len > 511 || s[src_len] != 0) return false;
    if (IsUtf8(s) == 1) {
        const size_t len = std::strlen(reinterpret_cast<const char *>(s));
        if (len >= dst_len) return false;
        out.assign(reinterpret_cast<const char *>(s), len);
        *result = static_cast<int>(len);
        return true;
    }
    std::vector<uint16_t> units;
    for (uint32_t i = 0; i < src_len;) {
        const uint8_t b = s[i];
        if (b <= 0x80) {
            units.push_back(b);
            i += 1;
        } else if (b == 0xFF) {
            units.push_back(0xFFFF);
            i += 2;
        } else {
            const uint8_t t = s[i + 1];
            uint16_t u = 0xFFFF;
            if (t >= 0x40 && t <= 0x7E) u = kGbkToUnicode[(b - 0x81) * 190 + (t - 0x40)];
            if (t >= 0x80 && t <= 0xFE) u = kGbkToUnicode[(b - 0x81) * 190 + (t - 0x41)];
            units.push_back(u);
            i += 2;
        }
    }
    out.clear();
    for (uint16_t u : units) {
        if (u == 0) break;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    if (out.size() + 1 > dst_len) {
        out.clear();
        return true;
    }
    *result = static_cast<int>(out.size());
    return true;
}

} // namespace gbkref
} // namespace kbttest

#endif // KBT_TEST_GBK_REFERENCE_H
