// The logging context of the platform services (krp_log.h).
#include "krp_log.h"

namespace krp {

int LogCtx() {
    static const int ctx = kdlt_RegContext("KRP", "Platform services", KDLT_LEVEL_INFO, 0);
    return ctx;
}

} // namespace krp
