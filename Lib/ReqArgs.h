// Argument tests and field stores shared by the request functions.
#ifndef KBT_REQARGS_H
#define KBT_REQARGS_H

#include <cstddef>
#include <cstring>

#include "BtMsg.h"

namespace kbt {

// The longest string a 128-byte field carries with its terminator.
constexpr size_t kStrMax = msg::kStrField - 1;

// The length of a string argument, present, not empty and at most 127
// bytes long; else 0. The one look at the string that the request needs,
// for both the test and the copy.
inline size_t StrArgLen(const char *s) {
    if (s == nullptr) return 0;
    const size_t n = strnlen(s, kStrMax + 1);
    return n <= kStrMax ? n : 0;
}

// Copies text into a zero-filled field, keeping the field's last byte zero.
template <size_t N> void PutStr(char (&field)[N], const char *text) {
    std::memcpy(field, text, strnlen(text, N - 1));
}
// The same for a text whose length StrArgLen gave (len < N).
template <size_t N> void PutStr(char (&field)[N], const char *text, size_t len) {
    static_assert(N > kStrMax, "a field that holds any string argument");
    std::memcpy(field, text, len);
}

} // namespace kbt

#endif // KBT_REQARGS_H
