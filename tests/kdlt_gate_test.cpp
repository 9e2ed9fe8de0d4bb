// kdlt_PassLevel, the byte that callers test before they call kdlt_Log
// (KDLT_MAY_PASS): it must never skip a record that some output would take,
// and, without a second backend, it skips every level that no context and no
// record without a context passes. This executable clears KDLT_LEVEL during
// its static initialisation, so it starts with the levels unread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kdlt.h"

namespace {

const bool g_level_cleared = [] { return unsetenv("KDLT_LEVEL") == 0; }();

std::mutex g_mu;
int g_seen = 0;

void Count(void *, const kdlt_Record *) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_seen;
}

// Whether a record of this level reaches the sink on any of the contexts
// or without a context.
bool AnyPasses(const std::vector<int> &ctxs, int level) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_seen = 0;
    }
    kdlt_SetSink(Count, nullptr);
    for (int ctx : ctxs)
        kdlt_Log(ctx, level, 0, "kdlt_gate_test", "AnyPasses", __LINE__, "level %d", level);
    kdlt_Log(-1, level, 0, "kdlt_gate_test", "AnyPasses", __LINE__, "level %d", level);
    kdlt_SetSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lk(g_mu);
    return g_seen != 0;
}

TEST(KdltPassLevel, SkipsExactlyTheLevelsThatPassNowhere) {
    ASSERT_TRUE(g_level_cleared);
    kdlt_SetStderr(0);
    // Nothing is known before the first registration or record.
    EXPECT_EQ(__atomic_load_n(&kdlt_PassLevel, __ATOMIC_RELAXED), KDLT_LEVEL_VERBOSE);
    std::vector<int> ctxs;
    // Each step changes the levels; the gate follows every one of them.
    struct Step {
        const char *what;
        const char *reg; // a context to register at level, or nullptr
        int level;       // its level, or the level to set
        int want;        // the gate's value after the step
    };
    const Step steps[] = {
        {"a debug context beside the default 4", "GTD", KDLT_LEVEL_DEBUG, KDLT_LEVEL_DEBUG},
        {"an information context", "GTI", KDLT_LEVEL_INFO, KDLT_LEVEL_DEBUG},
        {"every level set to warnings", nullptr, KDLT_LEVEL_WARN, KDLT_LEVEL_WARN},
        {"a verbose context registered after the set level takes it", "GTV", KDLT_LEVEL_VERBOSE,
         KDLT_LEVEL_WARN},
        {"every level off", nullptr, 0, 0},
        {"every level verbose", nullptr, KDLT_LEVEL_VERBOSE, KDLT_LEVEL_VERBOSE},
        {"every level to errors", nullptr, KDLT_LEVEL_ERROR, KDLT_LEVEL_ERROR},
    };
    for (const Step &s : steps) {
        if (s.reg != nullptr) {
            const int ctx = kdlt_RegContext(s.reg, "gate test", s.level, 1);
            ASSERT_GE(ctx, 0) << s.what;
            ctxs.push_back(ctx);
        } else {
            ASSERT_EQ(kdlt_SetLevel(s.level), 0) << s.what;
        }
        const int gate = __atomic_load_n(&kdlt_PassLevel, __ATOMIC_RELAXED);
#ifdef KBT_TEST_DLT_BACKEND
        // The backend's levels decide and change from outside: nothing is
        // skipped before the call.
        EXPECT_EQ(gate, KDLT_LEVEL_VERBOSE) << s.what;
#else
        EXPECT_EQ(gate, s.want) << s.what;
#endif
        for (int level = KDLT_LEVEL_FATAL; level <= KDLT_LEVEL_VERBOSE; ++level) {
            const bool passes = AnyPasses(ctxs, level);
            if (passes) {
                EXPECT_TRUE(KDLT_MAY_PASS(level)) << s.what << ", level " << level;
            }
#ifndef KBT_TEST_DLT_BACKEND
            EXPECT_EQ(KDLT_MAY_PASS(level), passes) << s.what << ", level " << level;
#endif
        }
    }
}

} // namespace
