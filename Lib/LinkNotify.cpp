// The link callback (kbt_SetLinkCb): the application hears of every change
// of its handle's link, on the loop thread.
#define KBT_LOG_MODULE "BtLib"

#include "ApiGuard.h"
#include "BtLib.h"
#include "BtLibHdl.h"
#include "LibLog.h"

void BtLib_NotifyLink(BtLibHdl *hdl, int up) {
    LinkCb_t cb = nullptr;
    void *user = nullptr;
    {
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        cb = hdl->LinkCb;
        user = hdl->LinkCbUser;
    }
    if (cb == nullptr) return;
    try {
        cb(hdl, up, hdl->Reconnects.load(), user);
    } catch (...) {
        KBT_LOGE("Callback Exception,LinkUp=%d", up);
    }
}

extern "C" {

KBT_API BtRet kbt_SetLinkCb(BtLibHdl *Hdl, LinkCb_t Cb, void *User) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    kbt::HdlLockGuard guard(&Hdl->LinkLock);
    Hdl->LinkCb = Cb;
    Hdl->LinkCbUser = User;
    return BT_OK;
}

} // extern "C"
