// Argument tests and field stores shared by the request functions.
#ifndef KBT_REQARGS_H
#define KBT_REQARGS_H

#include <cstddef>
#include <cstring>

#include "BtMsg.h"

namespace kbt {

// The longest string a 128-byte field carries with its terminator.
constexpr size_t kStrMax = msg::kStrField - 1;

// A string argument is present, not empty and at most 127 bytes long.
inline bool StrArgOk(const char *s) {
    return s != nullptr && s[0] != '\0' && strnlen(s, kStrMax + 1) <= kStrMax;
}

// Copies text into a zero-filled field, keeping the field's last byte zero.
template <size_t N> void PutStr(char (&field)[N], const char *text) {
    std::memcpy(field, text, strnlen(text, N - 1));
}

} // namespace kbt

#endif // KBT_REQARGS_H
