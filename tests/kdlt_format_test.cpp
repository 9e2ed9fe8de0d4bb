// The record text formatter against the C library's snprintf: every
// conversion, flag and width the record texts use, their edge values, the
// conversions handed to the C library, and cutting at every buffer size;
// the same for the record variant (FormatRecordV), which may write behind
// the text but gives the same text and result, and the zero-byte report.
#include <gtest/gtest.h>

#include <algorithm>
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

int MineFlagged(char *dst, size_t cap, bool *zero_byte, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kdlt::FormatV(dst, cap, fmt, ap, zero_byte);
    va_end(ap);
    return n;
}

int MineRecord(char *dst, size_t cap, bool *zero_byte, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = kdlt::FormatRecordV(dst, cap, fmt, ap, zero_byte);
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
// Cutting the text is what the comparison is for.
#pragma GCC diagnostic ignored "-Wformat-truncation"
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

    // The variant that reports a possible zero byte: the same bytes, and
    // when it reports none, the stored text is a C string of that length.
    bool zero_byte = true;
    memset(mine, 0x5a, sizeof mine);
    EXPECT_EQ(MineFlagged(mine, cap, &zero_byte, fmt, args...), n_want);
    EXPECT_EQ(std::string(mine, sizeof mine), std::string(want, sizeof want));
    const size_t stored =
        n_want < 0 || cap == 0 ? 0 : std::min(static_cast<size_t>(n_want), cap - 1);
    if (!zero_byte && cap > 0) {
        EXPECT_EQ(strlen(mine), stored);
    }

    // The record variant: the same result and text with its terminating
    // zero; it may write behind the text, never at or past cap.
    memset(mine, 0x5a, sizeof mine);
    zero_byte = true;
    EXPECT_EQ(MineRecord(mine, cap, &zero_byte, fmt, args...), n_want);
    if (cap > 0 && n_want >= 0) {
        EXPECT_EQ(std::string(mine, stored + 1), std::string(want, stored + 1));
    }
    EXPECT_EQ(std::string(mine + cap, sizeof mine - cap),
              std::string(want + cap, sizeof want - cap));
    if (!zero_byte && cap > 0) {
        EXPECT_EQ(strlen(mine), stored);
    }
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

// Cases chosen at the edges of the formatter's own paths: integers at the
// digit-count and 32-bit boundaries (64-bit values are cut into 32-bit
// pieces), literal runs of every length around the word size before and
// after a conversion, formats shorter than a word, and a buffer that ends
// inside a literal, a number or a string, or fits the text exactly.
TEST(KdltFormat, EdgesOfItsOwnPathsAsSnprintf) {
    const long long ll_cases[] = {0,
                                  9,
                                  10,
                                  99,
                                  100,
                                  9999,
                                  10000,
                                  999999999,
                                  1000000000,
                                  4294967295LL,
                                  4294967296LL,
                                  9999999999LL,
                                  10000000000LL,
                                  99999999999999LL,
                                  100000000000000LL,
                                  1000000000000000000LL,
                                  LLONG_MAX,
                                  LLONG_MIN,
                                  LLONG_MIN + 1,
                                  -4294967296LL,
                                  -1};
    for (long long v : ll_cases) {
        SAME("%lld|%llu|%llx|%llX|%25lld|%-25lld|%025lld", v, static_cast<unsigned long long>(v),
             static_cast<unsigned long long>(v), static_cast<unsigned long long>(v), v, v, v);
        SAME("%zu|%zd", static_cast<size_t>(v), static_cast<ssize_t>(v));
        SAME("%ld|%lu|%lx", static_cast<long>(v), static_cast<unsigned long>(v),
             static_cast<unsigned long>(v));
    }
    const unsigned u_cases[] = {0u,          1u,         9u,         10u,         99u,
                                100u,        999u,       1000u,      65535u,      65536u,
                                99999999u,   100000000u, 999999999u, 1000000000u, 0x80000000u,
                                0xFFFFFFFFu, 0xFu,       0x10u,      0xFFFFFFFu,  0x10000000u};
    for (unsigned v : u_cases) {
        SAME("%u|%x|%X|%d|%i|%c", v, v, v, static_cast<int>(v), static_cast<int>(v),
             static_cast<int>('A' + v % 26));
        SAME("[%1u][%10u][%-11x][%011X][%2d][%-12d]", v, v, v, v, static_cast<int>(v),
             static_cast<int>(v));
    }
    SAME("%d|%d|%i", INT_MIN, INT_MIN + 1, -1000000000);
    // Literal runs of 0 to 19 bytes in front of, between and behind
    // conversions, and formats of 0 to 19 bytes without any.
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM";
    for (size_t len = 0; len < letters.size(); ++len) {
        const std::string run = letters.substr(0, len);
        // The arguments are taken in this order: %d, %s, %x, %u.
        const std::string formats[] = {run,
                                       run + "%d",
                                       "%d" + run,
                                       "%d" + run + "%s" + run,
                                       "%%" + run + "%%",
                                       run + "%d" + run + "%s" + run + "%x" + run + "%u" + run};
        for (const std::string &f : formats) {
            for (size_t cap : {size_t{0}, size_t{1}, len / 2, len, len + 1, len + 3, kBuf}) {
                Same(__LINE__, cap, f.c_str(), 7, "str", 0xabu, 9u);
            }
        }
    }
    // The record variant takes a path of its own while the whole format
    // fits with room to spare: every buffer size around that edge, strings
    // of every length up to where they no longer fit, conversions with
    // flags behind it, and a bad one behind fast ones.
    const std::string names[] = {"",
                                 "a",
                                 "bench-device-nam",
                                 "bench-device-name",
                                 "0123456789abcdef0123456789abcdef",
                                 std::string(33, 'n'),
                                 std::string(1100, 'm')};
    for (const std::string &name : names) {
        for (size_t cap = 0; cap < 300; ++cap) {
            Same(__LINE__, cap, "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u, name.c_str(),
                 0xFFFFFFFFu);
            Same(__LINE__, cap, "Name=%s,Len=%d,Id=%u,[%c]%%,Ctx=0x%X,Val=%-5d|%08x", name.c_str(),
                 INT_MIN, 4000000000u, 'q', 0xabcdefu, -3, 0x12u);
        }
        // A conversion followed by a literal tail of every length short of
        // the word that copies it.
        for (const char *tail : {"", "]", "]]", "]]]", "]]]]", "]]]]]", "]]]]]]", "]]]]]]]"}) {
            const std::string fmt = std::string("Recv MsgData,Name=%s,Id=%d") + tail;
            for (size_t cap = 0; cap < 240; ++cap)
                Same(__LINE__, cap, fmt.c_str(), name.c_str(), INT_MIN);
        }
        Same(__LINE__, 1024, "%s,Id=%d,Name=%s", name.c_str(), 5, name.c_str());
        for (size_t cap = 0; cap < 300; ++cap)
            Same(__LINE__, cap, "Ids=%s%d%d%d%d%d%d%d%d", name.c_str(), INT_MIN, INT_MIN, INT_MIN,
                 INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN);
        SAME("0123456789abcdef%s%d%s%.2s", name.c_str(), 7, name.c_str(), "xyz");
    }
    // Texts of the most integer digits per format byte, at every buffer
    // size up to beyond the whole text's, and formats longer than the fast
    // path's room.
    for (size_t cap = 0; cap < 200; ++cap) {
        Same(__LINE__, cap, "Ids=%d%d%d%d%d%d%d%d", INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN,
             INT_MIN, INT_MIN, INT_MIN);
        Same(__LINE__, cap, "Ids=%x%X%u%i%d%x%X%u", 0xFFFFFFFFu, 0xFFFFFFFFu, 4294967295u, INT_MIN,
             INT_MIN, 0x10u, 0xABCu, 0u);
    }
    const std::string long_fmt = std::string(200, 'L') + "%d" + std::string(200, 'T') + "%s";
    for (size_t cap : {size_t{0}, size_t{300}, size_t{410}, size_t{1024}, kBuf})
        Same(__LINE__, cap, long_fmt.c_str(), INT_MIN, "name");
    // NULL strings and pointers, width against NULL, empty strings.
    SAME("%s|%s|%5s|%-7s|%s", g_null_str, "", g_null_str, g_null_str, "");
    // A %c of zero: reported, and the bytes behind it as snprintf's.
    SAME("a%cb%c", 0, 0);
    SAME("%-3c|%3c", 0, 0);
    bool zero_byte = false;
    char buf[16];
    EXPECT_EQ(MineFlagged(buf, sizeof buf, &zero_byte, "a%cb", 0), 3);
    EXPECT_TRUE(zero_byte);
    EXPECT_EQ(MineRecord(buf, sizeof buf, &zero_byte, "a%3cb", 0), 5);
    EXPECT_TRUE(zero_byte);
    EXPECT_EQ(MineRecord(buf, sizeof buf, &zero_byte, "Id=%d,Name=%s", 5, "x"), 11);
    EXPECT_FALSE(zero_byte);
    // Cut at every size inside a number, a string and a padded field, and
    // at the exact fit of the whole text.
    for (size_t cap = 0; cap < 48; ++cap) {
        Same(__LINE__, cap, "%lld,%s,%-9d,%08x,%llu", LLONG_MIN, "name", -5, 0xabcu, ULLONG_MAX);
        Same(__LINE__, cap, "Recv MsgData,PathLose=%d,Id=%d", 0, 13);
        Same(__LINE__, cap, "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u, "bench-device-name",
             0x1234u);
    }
    // A fast conversion before one the C library formats: it starts over
    // from the first argument.
    SAME("%d %s %x %c%% %.2d", -3, "s", 0xfu, 'c', 7);
    SAME("Name=%s,%hhd", "abcdefghijklmnop", 300);
}

} // namespace
