// Random parts for the names of private temporary files beside a fixed name.
#ifndef KBT_TEMPNAME_H
#define KBT_TEMPNAME_H

#include <cstdint>

namespace kbt {

// 64 random bits for a temporary name. The name only has to be hard to guess
// (the exclusive creation that uses it makes a taken name harmless); when the
// kernel has no random bytes to give at once, the clock and the process make
// one.
uint64_t TempName_Bits();

} // namespace kbt

#endif // KBT_TEMPNAME_H
