// KDLT_LEVEL: the logging service reads it once, at the first registration
// or record, and uses it instead of every context's own level and of the
// default level of records without a context. This executable sets it to 2
// during its static initialisation, before anything can log. In the build
// with DLT the value becomes the DLT context's initial level, with the same
// effect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "kdlt.h"

namespace {

const bool g_level_set = [] { return setenv("KDLT_LEVEL", "2", 1) == 0; }();

std::mutex g_mu;
std::vector<int> g_levels;

void Sink(void *, const kdlt_Record *rec) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_levels.push_back(rec->level);
}

std::vector<int> Passed(int ctx) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_levels.clear();
    }
    kdlt_SetSink(Sink, nullptr);
    for (int level = KDLT_LEVEL_FATAL; level <= KDLT_LEVEL_VERBOSE; ++level)
        kdlt_Log(ctx, level, 0, "kdlt_level_test", "Passed", __LINE__, "level %d", level);
    kdlt_SetSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lk(g_mu);
    return g_levels;
}

TEST(KdltLevelEnv, ReplacesEveryContextLevelAndTheDefault) {
    ASSERT_TRUE(g_level_set);
    const std::vector<int> fatal_and_error = {KDLT_LEVEL_FATAL, KDLT_LEVEL_ERROR};
    // Contexts registered as information, verbose and off alike.
    for (const char *id : {"TLI", "TLV", "TL0"}) {
        const int level = id[2] == 'I' ? KDLT_LEVEL_INFO : id[2] == 'V' ? KDLT_LEVEL_VERBOSE : 0;
        const int ctx = kdlt_RegContext(id, "level test", level, 1);
        ASSERT_GE(ctx, 0) << id;
        EXPECT_EQ(Passed(ctx), fatal_and_error) << id;
    }
    for (int none : {-1, -2})
        EXPECT_EQ(Passed(none), fatal_and_error) << none;
}

} // namespace
