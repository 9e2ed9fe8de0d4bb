// Refuses bad capture arguments, then returns Capture_Set's result unchanged.
#define KBT_LOG_MODULE "BtLib_api"

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "Capture.h"
#include "kbt.h"

extern "C" {

KBT_API BtRet kbt_SetCapture(BtLibHdl *Hdl, const char *Path, uint32_t Flags, uint32_t LimitBytes) {
    // A null Path goes on to Capture_Set; an empty one is refused.
    if (Hdl == nullptr || (Path != nullptr && *Path == '\0') ||
        (Flags & ~KBT_CAPTURE_KEEP_SECRETS) != 0)
        return BT_ERR_PARAM;
    KBT_API_TRY
        return kbt::Capture_Set(Hdl, Path, Flags, LimitBytes);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
