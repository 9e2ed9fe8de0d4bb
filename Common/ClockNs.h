// A clock's reading in nanoseconds (CLOCK_MONOTONIC, CLOCK_REALTIME, ...).
#ifndef KBT_CLOCK_NS_H
#define KBT_CLOCK_NS_H

#include <time.h>

#include <cstdint>

namespace kbt {

inline uint64_t ClockNs(clockid_t clock) {
    struct timespec ts {};
    (void)clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace kbt

#endif // KBT_CLOCK_NS_H
