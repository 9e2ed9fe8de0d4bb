// The handle's spin lock: one 32-bit word, 0 -> 1 to take it and 1 -> 0 to
// give it back, sequentially consistent. Not recursive.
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

// The word only ever holds 0 or 1, so an exchange does what the
// compare-and-swap would: taking stores 1 over 0 (a 1 found means another
// holder), giving back stores 0 over 1.
inline void HdlLock_Acquire(HdlLockWord *lock) {
    if (lock == nullptr) return;
    while (lock->exchange(1, std::memory_order_seq_cst) != 0) {
        // Busy-wait: the lock is held for one request at most.
    }
}

// Gives the lock back. A lock that is not held is a fault of the caller: it
// writes an assertion record and returns, leaving the word as it is (0).
inline void HdlLock_Release(HdlLockWord *lock) {
    if (lock == nullptr) return;
    if (lock->exchange(0, std::memory_order_seq_cst) == 1) return;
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
