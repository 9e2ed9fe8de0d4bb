#include "TlIni.h"

#include <cerrno>
#include <cstring>

#include "kfile.h"

namespace kbt {

namespace {
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
} // namespace

bool TlIni_Read(char (&text)[KBT_TLINI_BUF]) {
    std::memset(text, 0, sizeof text);
    bool read = kfile_Read(KBT_TLINI_PATH1, text, sizeof text) != 0;
    if (!read) {
        std::memset(text, 0, sizeof text);
        read = kfile_Read(KBT_TLINI_PATH2, text, sizeof text) != 0;
    }
    // A file of 1024 bytes or more is searched in its first 1023 bytes: the
    // text always ends inside the buffer. A word that the cut splits is
    // dropped whole, so a value is never taken cut as if it were complete.
    const size_t last = sizeof text - 1;
    if (text[last] != '\0') {
        const bool split = !IsSpace(text[last]);
        text[last] = '\0';
        if (split) {
            size_t end = last;
            while (end > 0 && text[end - 1] != '\0' && !IsSpace(text[end - 1]))
                --end;
            text[end] = '\0';
        }
    }
    return read;
}

TlIniValue TlIni_Value(const char *text, const char *key, char *out, size_t out_size) {
    if (out != nullptr && out_size > 0) out[0] = '\0';
    if (text == nullptr || key == nullptr || out == nullptr || out_size == 0)
        return TlIniValue::NotFound;
    const char *at = std::strstr(text, key);
    if (at == nullptr) return TlIniValue::NotFound;
    const char *value = at + std::strlen(key);
    while (IsSpace(*value))
        ++value;
    size_t len = 0;
    while (value[len] != '\0' && !IsSpace(value[len]))
        ++len;
    // A value that does not fit is refused whole rather than used cut.
    if (len >= out_size) return TlIniValue::TooLong;
    std::memcpy(out, value, len);
    out[len] = '\0';
    return TlIniValue::Found;
}

} // namespace kbt
