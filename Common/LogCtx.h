// The process-wide logging context word, shared by the logging macros and
// the lock's assertion record.
#ifndef KBT_LOGCTX_H
#define KBT_LOGCTX_H

#include <atomic>

namespace kbt {
// -2 until the first handle creation registers the context.
extern std::atomic<int> LogCtx;
} // namespace kbt

#endif // KBT_LOGCTX_H
