// The handle's spin lock: one 32-bit word, compare-and-swap 0 -> 1 to take
// it and 1 -> 0 to give it back, sequentially consistent. Not recursive.
#ifndef KBT_HDLLOCK_H
#define KBT_HDLLOCK_H

#include <atomic>
#include <cstdint>

#include "LogCtx.h"
#include "kdlt.h"

namespace kbt {

using HdlLockWord = std::atomic<uint32_t>;

inline void HdlLock_Init(HdlLockWord *lock) {
    if (lock != nullptr) lock->store(0, std::memory_order_seq_cst);
}

inline void HdlLock_Acquire(HdlLockWord *lock) {
    if (lock == nullptr) return;
    for (;;) {
        uint32_t expected = 0;
        if (lock->compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return;
        // Busy-wait: the lock is held for one request at most.
    }
}

// Gives the lock back. A lock that is not held is a fault of the caller: it
// writes an assertion record and returns, leaving the word as it is.
inline void HdlLock_Release(HdlLockWord *lock) {
    if (lock == nullptr) return;
    uint32_t expected = 1;
    if (lock->compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) return;
    kdlt_AssertException(LogCtx.load(std::memory_order_relaxed), "HdlLock", __func__, __LINE__, 0);
}

// Holds the lock for its scope, so that every way out releases it.
class HdlLockGuard {
public:
    explicit HdlLockGuard(HdlLockWord *lock) : lock_(lock) { HdlLock_Acquire(lock_); }
    ~HdlLockGuard() { HdlLock_Release(lock_); }
    HdlLockGuard(const HdlLockGuard &) = delete;
    HdlLockGuard &operator=(const HdlLockGuard &) = delete;

private:
    HdlLockWord *lock_;
};

} // namespace kbt

#endif // KBT_HDLLOCK_H
