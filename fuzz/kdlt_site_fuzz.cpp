// Records whose text is split at compile time (KDLT_LOG_SITE) against the
// same records written by kdlt_Log, with arguments taken from the input:
// integers of any value, strings of any length and bytes (a zero ends one),
// and characters of any value, on formats of the kinds the library's
// records use. The sink must receive the same text both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_reader.h"
#include "kdlt.h"
#include "kdlt_site.h"

namespace {

using fuzz::Reader;

// A string of up to 2047 bytes; a zero byte of the input ends it early.
std::string Str(Reader &in) {
    size_t len = in.Byte();
    len |= static_cast<size_t>(in.Byte() & 7) << 8;
    std::string s;
    while (len-- > 0 && in.n > 0)
        s += static_cast<char>(in.Byte());
    return std::string(s.c_str());
}

std::string g_text;
int g_count;

void Keep(void *, const kdlt_Record *r) {
    g_text = r->text;
    ++g_count;
}

int g_ctx = -1;

// Writes the record both ways and aborts when the texts differ.
#define SAME(...)                                                                                  \
    do {                                                                                           \
        g_count = 0;                                                                               \
        KDLT_LOG_SITE(g_ctx, KDLT_LEVEL_INFO, "fuzz", __func__, __VA_ARGS__);                      \
        const std::string site = g_text;                                                           \
        kdlt_Log(g_ctx, KDLT_LEVEL_INFO, 0, "fuzz", __func__, __LINE__, __VA_ARGS__);              \
        if (g_count != 2 || site != g_text) abort();                                               \
    } while (0)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_ctx < 0) {
        g_ctx = kdlt_RegContext("FUZZ", "split texts", KDLT_LEVEL_INFO, 0);
        kdlt_SetSink(Keep, nullptr);
    }
    Reader in{data, size};
    while (in.n > 0) {
        const uint8_t kind = in.Byte();
        const auto a = static_cast<unsigned>(in.Word(4));
        const auto b = static_cast<unsigned>(in.Word(4));
        const std::string s = Str(in);
        const std::string t = Str(in);
        const int c = static_cast<int>(in.Byte());
        switch (kind % 6) {
        case 0: SAME("SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", a, s.c_str(), b); break;
        case 1:
            SAME("Recv MsgData,PathLose=%d,Id=%d", static_cast<int>(a), static_cast<int>(b));
            break;
        case 2: SAME("%s%c%s", s.c_str(), c, t.c_str()); break;
        case 3:
            SAME("d=%d i=%i u=%u x=%x X=%X c=%c 100%%", static_cast<int>(a), static_cast<int>(b), a,
                 b, a, c);
            break;
        case 4: SAME("%s|%s|%u", s.c_str(), t.c_str(), a); break;
        default:
            SAME("Pair,Addr=%s,Pin=%s,Key=%c,Id=%d", s.c_str(), t.c_str(), c, static_cast<int>(a));
            break;
        }
    }
    return 0;
}
