// The record text formatter against the C library's vsnprintf, on formats
// built from the input: literal bytes, and up to ten conversions with
// random flags, widths, precisions and length modifiers, each of the type
// of the argument it takes (the arguments have a fixed order of types; a
// format may end before using all of them). Both the exact variant and
// the record variant must give vsnprintf's result and text; the exact one
// every byte of the buffer too, the record one nothing at or past cap.
#include <sys/types.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_reader.h"
#include "kdlt_format.h"

namespace {

using fuzz::Reader;

// The argument types in the order the conversions take them.
enum class Arg { Int, Str, LongLong, Ptr, Size, Long, Char, UInt };
constexpr Arg kOrder[] = {Arg::Int,  Arg::Str,  Arg::UInt, Arg::LongLong, Arg::Ptr,
                          Arg::Char, Arg::Size, Arg::Long, Arg::Int,      Arg::Str};
constexpr int kSlots = sizeof kOrder / sizeof kOrder[0];

// Conversion letters (with their length modifier) for each argument type;
// some of them are outside the formatter's own set on purpose.
const char *const kIntConv[] = {"d", "i", "x", "X", "u", "c", "o", "hhd", "hd", "hhx"};

const char *const kLongLongConv[] = {"lld", "lli", "llu", "llx", "llX", "llo"};
const char *const kSizeConv[] = {"zu", "zd", "zx", "zX", "zi"};
const char *const kLongConv[] = {"ld", "li", "lu", "lx", "lX"};
const char *const kUIntConv[] = {"u", "x", "X", "d", "o"};
const char *const kFlags[] = {"", "", "", "-", "0", "-0", "0-", "+", " ", "#", "00", "--"};

template <size_t N> const char *Pick(Reader &r, const char *const (&set)[N]) {
    return set[r.Byte() % N];
}

int Mine(char *dst, size_t cap, bool *zero, bool record, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = record ? kdlt::FormatRecordV(dst, cap, fmt, ap, zero)
                         : kdlt::FormatV(dst, cap, fmt, ap, zero);
    va_end(ap);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r{data, size};
    const size_t cap = r.Word(2) % 1200;
    const int convs = r.Byte() % (kSlots + 1);

    // The argument values.
    const int i0 = static_cast<int>(r.Word(4));
    const int i8 = static_cast<int>(r.Word(4));
    const unsigned u2 = static_cast<unsigned>(r.Word(4));
    const long long ll3 = static_cast<long long>(r.Word(8));
    const uintptr_t p4 = (r.Byte() & 1) ? static_cast<uintptr_t>(r.Word(8)) : 0;
    const int c5 = static_cast<int>(r.Word(1));
    const size_t z6 = static_cast<size_t>(r.Word(8));
    const long l7 = static_cast<long>(r.Word(8));
    std::string s1, s9;
    for (size_t k = r.Byte() % 40; k > 0; --k)
        s1 += static_cast<char>(r.Byte() | 1);
    for (size_t k = r.Byte() % 1100; k > 0; --k)
        s9 += static_cast<char>('a' + k % 26);
    const char *str1 = (r.Byte() % 8 == 0) ? nullptr : s1.c_str();

    // The format: literal runs (a '%' in them doubled) between conversions.
    std::string fmt;
    auto literal = [&] {
        for (size_t k = r.Byte() % 24; k > 0; --k) {
            const char c = static_cast<char>(r.Byte());
            if (c == '\0') continue;
            fmt += c;
            if (c == '%') fmt += '%';
        }
    };
    literal();
    for (int slot = 0; slot < convs; ++slot) {
        fmt += '%';
        const Arg a = kOrder[slot];
        const char *flags = Pick(r, kFlags);
        if (a == Arg::Str || a == Arg::Ptr || a == Arg::Char) {
            // No "0", "+", " " or "#" with these: the C library's result for
            // them is not defined.
            flags = (r.Byte() & 1) ? "-" : "";
        }
        fmt += flags;
        const uint8_t w = r.Byte();
        if (w < 64)
            fmt += std::to_string(w % 40);
        else if (w < 68)
            fmt += std::to_string(4000 + (w - 64) * 60);
        const uint8_t prec = r.Byte();
        if (prec < 16 && a != Arg::Ptr && a != Arg::Char) fmt += "." + std::to_string(prec);
        switch (a) {
        case Arg::Int: fmt += Pick(r, kIntConv); break;
        case Arg::Str: fmt += "s"; break;
        case Arg::UInt: fmt += Pick(r, kUIntConv); break;
        case Arg::LongLong: fmt += Pick(r, kLongLongConv); break;
        case Arg::Ptr: fmt += "p"; break;
        case Arg::Char: fmt += "c"; break;
        case Arg::Size: fmt += Pick(r, kSizeConv); break;
        case Arg::Long: fmt += Pick(r, kLongConv); break;
        }
        literal();
        if (r.Byte() % 8 == 0) fmt += "%%";
    }
    const void *ptr4 = reinterpret_cast<const void *>(p4);

    constexpr size_t kBuf = 2400;
    std::vector<char> want(kBuf, 0x5a), mine(kBuf, 0x5a);
    const int n_want = snprintf(want.data(), cap, fmt.c_str(), i0, str1, u2, ll3, ptr4, c5, z6, l7,
                                i8, s9.c_str());
    bool zero = true;
    const int n_mine = Mine(mine.data(), cap, &zero, false, fmt.c_str(), i0, str1, u2, ll3, ptr4,
                            c5, z6, l7, i8, s9.c_str());
    if (n_mine != n_want || mine != want) __builtin_trap();
    const size_t stored =
        n_want < 0 || cap == 0 ? 0 : std::min(static_cast<size_t>(n_want), cap - 1);
    if (!zero && cap > 0 && strlen(mine.data()) != stored) __builtin_trap();

    std::fill(mine.begin(), mine.end(), 0x5a);
    zero = true;
    const int n_rec = Mine(mine.data(), cap, &zero, true, fmt.c_str(), i0, str1, u2, ll3, ptr4, c5,
                           z6, l7, i8, s9.c_str());
    if (n_rec != n_want) __builtin_trap();
    if (cap > 0 && n_want >= 0 && memcmp(mine.data(), want.data(), stored + 1) != 0)
        __builtin_trap();
    if (memcmp(mine.data() + cap, want.data() + cap, kBuf - cap) != 0) __builtin_trap();
    if (!zero && cap > 0 && strlen(mine.data()) != stored) __builtin_trap();
    return 0;
}
