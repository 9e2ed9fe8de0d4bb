/*
 * Holds HdlLock from the exclusive-control test through the send and the record callback, so that
 * one handle's requests made here are recorded in the order sent.
 */
#include "Request.h"

#include "BtLibHdl.h"
#include "LibLog.h"
#include "sys.h"

namespace kbt {

BtRet SendRequest(BtLibHdl *hdl, Exclusive exclusive, uint32_t id, const void *payload,
                  uint32_t len, const char *module, const char *func, int line,
                  RequestRecord record, void *user) {
    HdlLockGuard guard(&hdl->HdlLock);
    if (exclusive == Exclusive::Needed && hdl->ExclusiveCtrl == 0) return BT_ERR_NOT_EXCLUSIVE;

    // Read once, so that the error line and the record share one context.
    const int ctx = LogCtx.load(std::memory_order_relaxed);
    if (kbt_SendMsg(hdl->QueueHdl, id, KBT_MSG_TYPE_REQ, payload, len) == 0) {
        kdlt_Log(ctx, KDLT_LEVEL_ERROR, 0, module, func, line, "SendMsg Error");
        return BT_ERR_FAIL;
    }
    record(user, ctx, func, line);
    return BT_OK;
}

} // namespace kbt
