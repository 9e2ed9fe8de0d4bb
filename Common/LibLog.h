// Logging macros of the library. Every record goes to the one context that
// handle creation registers ("KRBT"); each source file names its module
// before including this header:
//   #define KBT_LOG_MODULE "BtLib_api"
#ifndef KBT_LIBLOG_H
#define KBT_LIBLOG_H

#include <atomic>

#include "LogCtx.h"
#include "kdlt.h"
#include "kdlt_site.h"

// A record under another function's name: a helper writing on behalf of the
// exported function that called it.
// The level is tested inline first (KDLT_MAY_PASS), so a record that no
// context takes costs a load and a comparison, not a call. The text is
// split at compile time (kdlt_site.h).
#define KBT_LOG_AS(func, level, ...)                                                               \
    (KDLT_MAY_PASS(level) ? KDLT_LOG_SITE(::kbt::LogCtx.load(std::memory_order_relaxed), (level),  \
                                          KBT_LOG_MODULE, (func), __VA_ARGS__)                     \
                          : (void)0)
#define KBT_LOG(level, ...) KBT_LOG_AS(__func__, level, __VA_ARGS__)
#define KBT_LOGE(...) KBT_LOG(KDLT_LEVEL_ERROR, __VA_ARGS__)
#define KBT_LOGW(...) KBT_LOG(KDLT_LEVEL_WARN, __VA_ARGS__)
#define KBT_LOGI(...) KBT_LOG(KDLT_LEVEL_INFO, __VA_ARGS__)
#define KBT_ASSERT(cond)                                                                           \
    kdlt_AssertException(::kbt::LogCtx.load(std::memory_order_relaxed), KBT_LOG_MODULE, __func__,  \
                         __LINE__, (cond))

#endif // KBT_LIBLOG_H
