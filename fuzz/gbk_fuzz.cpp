// IsUtf8 and Gb2312ToUtf8 with arbitrary bytes, source lengths and
// destination sizes, against their invariants (nothing is written at or
// beyond dst + dst_len, and a nonzero result is the length of what dst
// holds) and against a plain reference: the UTF-8 test, the decode into
// units and the encode as three separate passes, written as simply as
// possible.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Gb2312ToUtf8.h"

namespace {
namespace ref {

bool ReadsAsGbk(const uint8_t *p) {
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

bool Utf8Structure(const uint8_t *p) {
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

int IsUtf8(const uint8_t *p) { return *p != 0 && !ReadsAsGbk(p) && Utf8Structure(p) ? 1 : 0; }

// The text dst receives, or false when the call leaves dst untouched; the
// result in *result.
bool Convert(const uint8_t *s, uint32_t src_len, uint32_t dst_len, std::string &out, int *result) {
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

} // namespace ref
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint32_t dst_len = (data[0] | (data[1] << 8)) % 1200u;
    const uint32_t src_slack = data[2] % 4u; // a src_len below, at or above strlen
    const uint32_t text_len = static_cast<uint32_t>(size - 4);
    std::vector<char> src(data + 4, data + size);
    src.push_back('\0');
    uint32_t src_len = static_cast<uint32_t>(strlen(src.data()));
    if (src_slack == 1 && src_len > 0) src_len -= 1;
    if (src_slack == 2) src_len = text_len;
    const auto *bytes = reinterpret_cast<const uint8_t *>(src.data());

    if (IsUtf8(src.data()) != ref::IsUtf8(bytes)) __builtin_trap();

    constexpr size_t kCanary = 64;
    constexpr unsigned char kFill = 0xA5;
    std::vector<unsigned char> mem(dst_len + 2 * kCanary, kFill);
    char *dst = reinterpret_cast<char *>(mem.data() + kCanary);
    int result = Gb2312ToUtf8(src.data(), src_len, dst, dst_len);
    for (size_t i = 0; i < kCanary; ++i)
        if (mem[i] != kFill || mem[kCanary + dst_len + i] != kFill) __builtin_trap();
    if (result < 0) __builtin_trap();
    if (result > 0) {
        if (static_cast<uint32_t>(result) >= dst_len) __builtin_trap();
        if (strnlen(dst, dst_len) != static_cast<size_t>(result)) __builtin_trap();
    }

    std::string want;
    int want_result = 0;
    if (!ref::Convert(bytes, src_len, dst_len, want, &want_result)) {
        // Refused: dst is left as it was.
        if (result != 0) __builtin_trap();
        for (uint32_t i = 0; i < dst_len; ++i)
            if (mem[kCanary + i] != kFill) __builtin_trap();
        return 0;
    }
    if (result != want_result) __builtin_trap();
    if (dst_len == 0 || strnlen(dst, dst_len) != want.size() ||
        std::memcmp(dst, want.data(), want.size()) != 0)
        __builtin_trap();
    return 0;
}
