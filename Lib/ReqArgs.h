// Argument tests shared by the request functions.
#ifndef KBT_REQARGS_H
#define KBT_REQARGS_H

#include <cstddef>
#include <cstring>

namespace kbt {

// The longest string a 128-byte field carries with its terminator.
constexpr size_t kStrMax = 127;

// A string argument is present, not empty and at most 127 bytes long.
inline bool StrArgOk(const char *s) {
    return s != nullptr && s[0] != '\0' && strnlen(s, kStrMax + 1) <= kStrMax;
}

// Stores a 32-bit word at a payload offset.
inline void Put32(unsigned char *payload, size_t off, uint32_t v) {
    std::memcpy(payload + off, &v, sizeof v);
}

// Copies a string that passed StrArgOk into a zero-filled field.
inline void PutStr(unsigned char *payload, size_t off, const char *s) {
    std::memcpy(payload + off, s, std::strlen(s) + 1);
}

} // namespace kbt

#endif // KBT_REQARGS_H
