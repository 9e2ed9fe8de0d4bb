// The configuration file text given to the lookups of both entries.
#include <cstdint>
#include <cstring>

#include "TlIni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader's buffer: at most 1023 bytes of text and a terminator.
    char text[KBT_TLINI_BUF] = {};
    std::memcpy(text, data, size < sizeof text - 1 ? size : sizeof text - 1);
    char port[64];
    char share[256];
    auto check = [](kbt::TlIniValue v, const char *out, size_t size_out) {
        // A found value always ends inside its buffer; a refused one is empty.
        size_t n = strnlen(out, size_out);
        if (n >= size_out) __builtin_trap();
        if (v != kbt::TlIniValue::Found && n != 0) __builtin_trap();
    };
    check(kbt::TlIni_Value(text, "port=/dev/", port, sizeof port), port, sizeof port);
    check(kbt::TlIni_Value(text, "local_share_path=", share, sizeof share), share, sizeof share);
    return 0;
}
