// The handle lock: giving back a lock that is not held is reported with an
// assertion record and returns, and the lock still works afterwards.
#include <gtest/gtest.h>

#include "HdlLock.h"
#include "kbt_test.h"

namespace {

TEST(HdlLock, ReleaseOfALockNotHeldRecordsAnAssertionAndReturns) {
    kbttest::LogCapture logs;
    kbt::HdlLockWord lock;
    kbt::HdlLock_Init(&lock);

    kbt::HdlLock_Release(&lock); // never taken
    kbt::HdlLock_Acquire(&lock);
    kbt::HdlLock_Release(&lock);
    kbt::HdlLock_Release(&lock); // given back twice

    const auto recs = logs.records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto &r : recs) {
        EXPECT_EQ(r.text, "Assertion failed");
        EXPECT_EQ(r.level, KDLT_LEVEL_ERROR);
        EXPECT_EQ(r.file, "HdlLock");
        EXPECT_EQ(r.func, "HdlLock_Release");
    }
    EXPECT_EQ(lock.load(), 0u);
    // Still a working lock: taken, seen as taken, given back.
    kbt::HdlLock_Acquire(&lock);
    EXPECT_EQ(lock.load(), 1u);
    kbt::HdlLock_Release(&lock);
    EXPECT_EQ(lock.load(), 0u);
    EXPECT_EQ(logs.records().size(), 2u);
}

} // namespace
