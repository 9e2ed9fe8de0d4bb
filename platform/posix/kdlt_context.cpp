// Logging service: the context table, registration and the levels.
//
// KDLT_LEVEL=0..6 in the environment, read at the first registration or
// record, replaces the level of every context and the default level of
// records without one; kdlt_SetLevel does the same at any time, for the
// contexts registered so far and those to come.
//
// A build with a second backend (KDLT_WITH_BACKEND, see kdlt_backend.h)
// registers every context there too; that backend's level of the context
// then decides what passes, and kdlt_SetLevel sets it there as well.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kdlt_service.h"

extern "C" {
// Verbose until the levels are known: nothing is skipped before then.
KRP_API unsigned char kdlt_PassLevel = KDLT_LEVEL_VERBOSE;
}

namespace kdlt {

Context g_contexts[kMaxContexts];
std::atomic<int> g_count{0};
std::atomic<int> g_level_override{kUnread};

#ifndef KDLT_WITH_BACKEND
namespace {
std::mutex g_pass_mu;
} // namespace
#endif

void UpdatePassLevel() {
#ifndef KDLT_WITH_BACKEND
    // One computation at a time, so that an older result never overwrites a
    // newer one; the levels it reads were stored before the lock was taken.
    std::lock_guard<std::mutex> lk(g_pass_mu);
    const int override_level = g_level_override.load(std::memory_order_relaxed);
    int pass = override_level >= 0 ? override_level : kDefaultLevel;
    if (override_level == kUnread) pass = KDLT_LEVEL_VERBOSE;
    const int count = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const int level = g_contexts[i].level.load(std::memory_order_relaxed);
        if (level > pass) pass = level;
    }
    __atomic_store_n(&kdlt_PassLevel, static_cast<unsigned char>(pass), __ATOMIC_RELAXED);
#endif
    // With a second backend its own levels decide, and they change from
    // outside: kdlt_PassLevel stays verbose.
}

int ReadLevelOverride() {
    const char *v = getenv("KDLT_LEVEL");
    int level = (v && v[0] >= '0' && v[0] <= '6' && v[1] == '\0') ? v[0] - '0' : -1;
    // A kdlt_SetLevel that came first keeps its level.
    int expected = kUnread;
    if (!g_level_override.compare_exchange_strong(expected, level)) level = expected;
    UpdatePassLevel();
    return level;
}

} // namespace kdlt

namespace {

using kdlt::g_contexts;
using kdlt::g_count;

std::mutex g_reg_mu;

// Registers a new table entry with the build's second backend, if there is
// one; nullptr on success, else the reason of the failure.
const char *RegisterWithBackend(int ctx, const char *id, const char *desc, int level, int trace) {
#ifdef KDLT_WITH_BACKEND
    return kdlt::BackendRegContext(ctx, id, desc ? desc : "", level, trace);
#else
    (void)ctx, (void)id, (void)desc, (void)level, (void)trace;
    return nullptr;
#endif
}

} // namespace

extern "C" {

KRP_API int kdlt_RegContext(const char *id, const char *desc, int level, int trace) {
    if (!id || id[0] == '\0' || strlen(id) > 4) return -1;
    // Level 0 turns a context off; 1 to 6 pass records up to that level.
    if (level < 0 || level > KDLT_LEVEL_VERBOSE) return -1;
    const char *refused = "context table full";
    {
        std::lock_guard<std::mutex> lk(g_reg_mu);
        // Read under the lock, so that a kdlt_SetLevel either finds the new
        // entry or has set the level it registers with.
        if (kdlt::LevelOverride() >= 0) level = kdlt::LevelOverride();
        const int count = g_count.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            // The first registration of an identifier fixes its level.
            if (strcmp(g_contexts[i].id, id) == 0) return i;
        }
        if (count < kdlt::kMaxContexts)
            refused = RegisterWithBackend(count, id, desc, level, trace);
        if (count < kdlt::kMaxContexts && !refused) {
            kdlt::Context &c = g_contexts[count];
            snprintf(c.id, sizeof c.id, "%s", id);
            c.id_len = static_cast<unsigned char>(strlen(c.id));
            snprintf(c.desc, sizeof c.desc, "%s", desc ? desc : "");
            c.level.store(level, std::memory_order_relaxed);
            c.trace = trace;
            g_count.store(count + 1, std::memory_order_release);
            kdlt::UpdatePassLevel();
            return count;
        }
    }
    // Written outside the lock: a sink may register contexts itself.
    kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "kdlt", __func__, __LINE__, "RegContext Error,Id=%s: %s", id,
             refused);
    return -1;
}

KRP_API int kdlt_SetLevel(int level) {
    if (level < 0 || level > KDLT_LEVEL_VERBOSE) return -1;
    std::lock_guard<std::mutex> lk(g_reg_mu);
    kdlt::g_level_override.store(level, std::memory_order_relaxed);
    const int count = g_count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        g_contexts[i].level.store(level, std::memory_order_relaxed);
#ifdef KDLT_WITH_BACKEND
        kdlt::BackendSetLevel(i, level);
#endif
    }
    kdlt::UpdatePassLevel();
    return 0;
}

} // extern "C"
