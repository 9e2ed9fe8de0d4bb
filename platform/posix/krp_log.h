// Logging macros of the platform services. Their records go to the
// platform's own context "KRP"; each source file names its module before
// including this header:
//   #define KRP_LOG_MODULE "fdpoll"
// Not installed and not exported.
#ifndef KRP_LOG_H
#define KRP_LOG_H

#include "kdlt.h"
#include "kdlt_site.h"

namespace krp {

// The platform's own logging context, registered on first use.
int LogCtx();

} // namespace krp

#define KRP_LOG(level, ...)                                                                        \
    (KDLT_MAY_PASS(level)                                                                          \
         ? KDLT_LOG_SITE(::krp::LogCtx(), (level), KRP_LOG_MODULE, __func__, __VA_ARGS__)          \
         : (void)0)
#define KRP_LOGE(...) KRP_LOG(KDLT_LEVEL_ERROR, __VA_ARGS__)
#define KRP_LOGW(...) KRP_LOG(KDLT_LEVEL_WARN, __VA_ARGS__)

#endif // KRP_LOG_H
