// The radio's settings: the device name and the scan mode, set and read.
#define KBT_LOG_MODULE "BtLib_api"

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"

using kbt::Request;
using kbt::msg::Id;

extern "C" {

KBT_API BtRet kbt_SetDevName(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    const size_t name_len = kbt::StrArgLen(Name);
    // A name whose measured length is zero is refused here, before a Request exists, so nothing is
    // sent for it.
    if (name_len == 0) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Framed<kbt::msg::SetDevNameReq> p{};
        kbt::PutStr(p->Str, Name, name_len);
        Request req(Hdl, Id::SetDevName, Ctx);
        // No length is passed, unlike in kbt_SppSend, so p starts out value-initialised and leaves
        // no stale bytes behind the name.
        req.Send(p);
        return KBT_REQUEST_DONE(req, "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", Hdl->HdlWord, Name,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

// The name is not handed back here, as there is no output argument; the result covers only the
// request, which carries Ctx.
KBT_API BtRet kbt_GetDevName(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetDevName, Ctx);
        req.Send(kbt::msg::GetDevNameReq{});
        return KBT_REQUEST_DONE(req, "GetDevName,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SetScanMode(BtLibHdl *Hdl, int32_t Mode, uint32_t Ctx) {
    // While the service runs in open mode the scan mode is not the library's
    // to change: the call succeeds without a message.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    // Tested after the open mode flag, so in open mode even a null handle gets BT_OK.
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::SetScanMode, Ctx);
        // Mode goes out as given, without a range check; the zeros hold the places of Hdl and Ctx,
        // which the request stamps.
        req.Send(kbt::msg::SetScanModeReq{Mode, 0, 0});
        return KBT_REQUEST_DONE(req, "SetScanMode,Hdl=0x%x,Mode=%d,Ctx=0x%x", Hdl->HdlWord, Mode,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetScanMode(BtLibHdl *Hdl, uint32_t Ctx) {
    // BT_OK here means that no request went out, so this call brings no scan mode for Ctx.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetScanMode, Ctx);
        req.Send(kbt::msg::GetScanModeReq{});
        return KBT_REQUEST_DONE(req, "GetScanMode,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
