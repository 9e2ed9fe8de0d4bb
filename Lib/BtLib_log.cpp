// The records' level, sink and standard-error switch through the interface
// (kbt_SetLogLevel, kbt_SetLogSink, kbt_SetLogStderr). The logging service
// of the platform does the work; these turn its record into the
// interface's and its results into BtRet.
#include <new>

#include "kbt.h"
#include "kdlt.h"

static_assert(KBT_LOG_FATAL == KDLT_LEVEL_FATAL && KBT_LOG_VERBOSE == KDLT_LEVEL_VERBOSE,
              "the interface's levels are the logging service's");

namespace {

struct AppSink {
    KbtLogSink fn;
    void *user;
};

void Forward(void *user, const kdlt_Record *r) {
    const AppSink *s = static_cast<const AppSink *>(user);
    const KbtLogRecord rec = {r->level, r->ctx_id, r->file, r->func, r->line, r->text};
    s->fn(s->user, &rec);
}

// Called by the logging service once the sink is replaced and idle.
void Release(void *user) { delete static_cast<AppSink *>(user); }

} // namespace

extern "C" {

KBT_API BtRet kbt_SetLogLevel(int Level) {
    if (Level < 0 || Level > KBT_LOG_VERBOSE) return BT_ERR_PARAM;
    return kdlt_SetLevel(Level) == 0 ? BT_OK : BT_ERR_PARAM;
}

KBT_API BtRet kbt_SetLogSink(KbtLogSink Sink, void *User) {
    if (Sink == nullptr) {
        kdlt_SetSink(nullptr, nullptr);
        return BT_OK;
    }
    AppSink *s = new (std::nothrow) AppSink{Sink, User};
    if (s == nullptr) return BT_ERR_FAIL;
    if (kdlt_SetSinkOwned(Forward, s, Release) != 0) {
        delete s;
        return BT_ERR_FAIL;
    }
    return BT_OK;
}

KBT_API BtRet kbt_SetLogStderr(int On) {
    kdlt_SetStderr(On);
    return BT_OK;
}

} // extern "C"
