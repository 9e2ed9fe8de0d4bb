// The record text formatter against the C library's snprintf: every
// conversion, flag and width the record texts use, their edge values, the
// conversions handed to the C library, and cutting at every buffer size.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kdlt_format.h"

namespace {

int Mine(char *dst, size_t cap, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kdlt::FormatV(dst, cap, fmt, ap);
    va_end(ap);
    return n;
}

constexpr size_t kBuf = 2048;

// NULL arguments that the compiler cannot see as NULL (it would refuse the
// snprintf calls of the comparison otherwise).
const char *volatile g_null_str = nullptr;
void *volatile g_null_ptr = nullptr;

// Formats with both at buffer size cap and compares the result and every
// byte of the buffer, the ones behind the text included (a byte written
// where snprintf leaves it alone is a fault too).
template <class... A> void Same(int line, size_t cap, const char *fmt, A... args) {
    char mine[kBuf], want[kBuf];
    memset(mine, 0x5a, sizeof mine);
    memset(want, 0x5a, sizeof want);
    const int n_mine = Mine(mine, cap, fmt, args...);
    const int n_want = snprintf(want, cap, fmt, args...);
    SCOPED_TRACE(::testing::Message()
                 << "line " << line << " format \"" << fmt << "\" size " << cap);
    EXPECT_EQ(n_mine, n_want);
    EXPECT_EQ(std::string(mine, sizeof mine), std::string(want, sizeof want));
}

#define SAME(fmt, ...) Same(__LINE__, kBuf, fmt, __VA_ARGS__)

TEST(KdltFormat, EveryConversionAndWidthOfTheRecordTextsAsSnprintf) {
    SAME("Req Send Done,Id=%d,Type=%d", 13, 1);
    SAME("SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u, "bench-device-name", 0xffffffffu);
    SAME("%s", "");
    SAME("plain text, no conversion%s", "");
    SAME("%%d stays %d%%", 5);
    // Integers at their edges.
    SAME("%d|%d|%d|%d|%d", INT_MIN, INT_MAX, 0, -1, 1);
    SAME("%i|%i", INT_MIN, 42);
    SAME("%u|%u|%u", 0u, 0xFFFFFFFFu, 1u);
    SAME("%x|%x|%x|%X|%X", 0u, 0xFFFFFFFFu, 0xabcdefu, 0xabcdefu, 0u);
    SAME("%02X:%02X:%02X", 0x0au, 0x5cu, 0x21u);
    SAME("%02X|%02X", 0u, 0x123u);
    SAME("%lx|%lx|%lu|%ld|%ld", 0ul, ULONG_MAX, ULONG_MAX, LONG_MIN, LONG_MAX);
    SAME("%lld|%llu|%llx", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefull);
    SAME("%zu|%zx|%zd", SIZE_MAX, static_cast<size_t>(4096), static_cast<ssize_t>(-7));
    // Widths, zero padding and left alignment.
    SAME("[%5d][%-5d][%05d][%5d][%05d][%-05d]", 42, 42, 42, -42, -42, -42);
    SAME("[%08x][%8x][%-8x][%1x][%011d]", 0xbeefu, 0xbeefu, 0xbeefu, 0xbeefu, INT_MIN);
    SAME("[%3u][%03u][%10u]", 7u, 7u, 0xFFFFFFFFu);
    // Strings, characters and pointers.
    SAME("[%s][%10s][%-10s][%2s]", "abc", "abc", "abc", "abcdef");
    SAME("[%s][%10s][%-8s]", g_null_str, g_null_str, g_null_str);
    SAME("[%c][%3c][%-3c][%c]", 'A', 'b', 'c', 0x80 + 'd');
    int object = 0;
    SAME("[%p][%p][%20p][%-20p]", static_cast<void *>(&object), g_null_ptr,
         static_cast<void *>(&object), g_null_ptr);
    SAME("[%p]", reinterpret_cast<void *>(UINTPTR_MAX));
    // Control characters and bytes above 127 are copied as they are (the
    // standard-error line escapes them, the text does not).
    SAME("Name=%s", "a\nKRBT E sys.kbt_Connect:35 Connect error\r\t\x7f\xe4\xb8\xad");
}

TEST(KdltFormat, ConversionsOutsideItsSetGiveTheCLibrarysResult) {
    // The formatter hands these to vsnprintf from the arguments' start, even
    // when conversions it knows come before them.
    SAME("%d %.3s %d", 1, "abcdef", 2);
    SAME("%d %+d % d", 1, 5, 5);
    SAME("%#x %#o", 0x1fu, 8u);
    SAME("%s %f %e", "x", 1.5, 2.25);
    SAME("%*d|%-*d", 6, 42, 6, 42);
    SAME("%hhx %hx %hd", 0x1ff, 0x1ffff, -3);
    SAME("%08s", "ab");
    SAME("%5%|%d", 3);
}

TEST(KdltFormat, CutsAtEveryBufferSizeAsSnprintf) {
    const std::string big(1500, 'x');
    const char *const fmt = "Name=%s,Ctx=0x%x,Val=%d,[%-6s]%c";
    for (size_t cap : {0, 1, 2, 5, 6, 7, 20, 1023, 1024, 1025, 1500, 1530, 1540}) {
        Same(__LINE__, cap, fmt, big.c_str(), 0xdeadbeefu, INT_MIN, "ab", 'z');
        Same(__LINE__, cap, "%s", big.c_str());
        Same(__LINE__, cap, "%d%d%d", INT_MIN, INT_MIN, INT_MIN);
        Same(__LINE__, cap, "%20p|%08x", g_null_ptr, 0x1u);
    }
    // One size after the other, over a short text, every byte position cut.
    for (size_t cap = 0; cap < 40; ++cap)
        Same(__LINE__, cap, "Id=%d,Name=%s,Ctx=0x%x", -17, "dev", 0xFFFFFFFFu);
}

} // namespace
