/*
 * Draws eight random bytes from the kernel, falling back to a mix of clock, process id and
 * counter.
 */
#include "TempName.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace kbt {

uint64_t TempName_Bits() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    static uint64_t counter = 0;
    // The atomic counter step makes two calls differ even at the same clock reading.
    return static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
           (static_cast<uint64_t>(getpid()) << 48) ^
           __atomic_add_fetch(&counter, 0x9E3779B97F4A7C15ull, __ATOMIC_RELAXED);
}

} // namespace kbt
