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
#include "gbk_reference.h"

namespace ref = kbttest::gbkref;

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
