// Pairing, pairing records, the device name and the scan mode.
#define KBT_LOG_MODULE "BtLib_api"

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"

using kbt::PutStr;
using kbt::Request;
using kbt::msg::Id;

extern "C" {

KBT_API BtRet kbt_PairConfirm(BtLibHdl *Hdl, const char *Addr, int32_t Answer, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Addr)) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::msg::PairConfirmReq p{};
        p.Word = Answer;
        PutStr(p.Str, Addr);
        p.Hdl = Hdl->HdlWord;
        p.Ctx = Ctx;
        Request req(Hdl, Id::PairConfirm);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "PairConfirm,Hdl=0x%x,Addr=%s,Answer=%d,Ctx=0x%x",
                                Hdl->HdlWord, Addr, Answer, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_ActivePair(BtLibHdl *Hdl, const char *DevInfo, int32_t Flag, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(DevInfo)) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::msg::PairActiveReq p{};
        p.Word = Flag;
        PutStr(p.Str, DevInfo);
        p.Hdl = Hdl->HdlWord;
        p.Ctx = Ctx;
        Request req(Hdl, Id::PairActive);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "PairActive,Hdl=0x%x,DevInfo=%s,Flag=%d,Ctx=0x%x",
                                Hdl->HdlWord, DevInfo, Flag, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetPairRecord(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetPairRecord);
        req.Send(kbt::msg::GetPairRecordReq{Hdl->HdlWord, Ctx});
        return KBT_REQUEST_DONE(req, "GetPairRecord,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_DelPairRecord(BtLibHdl *Hdl, int32_t Index, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::DelPairRecord);
        req.Send(kbt::msg::DelPairRecordReq{Index, Hdl->HdlWord, Ctx});
        return KBT_REQUEST_DONE(req, "DelPairRecord,Hdl=0x%x,Index=%d,Ctx=0x%x", Hdl->HdlWord,
                                Index, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SetDevName(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Name)) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::msg::SetDevNameReq p{};
        PutStr(p.Str, Name);
        p.Hdl = Hdl->HdlWord;
        p.Ctx = Ctx;
        Request req(Hdl, Id::SetDevName);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", Hdl->HdlWord, Name,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetDevName(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetDevName);
        req.Send(kbt::msg::GetDevNameReq{Hdl->HdlWord, Ctx});
        return KBT_REQUEST_DONE(req, "GetDevName,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SetScanMode(BtLibHdl *Hdl, int32_t Mode, uint32_t Ctx) {
    // While the service runs in open mode the scan mode is not the library's
    // to change: the call succeeds without a message.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::SetScanMode);
        req.Send(kbt::msg::SetScanModeReq{Mode, Hdl->HdlWord, Ctx});
        return KBT_REQUEST_DONE(req, "SetScanMode,Hdl=0x%x,Mode=%d,Ctx=0x%x", Hdl->HdlWord, Mode,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetScanMode(BtLibHdl *Hdl, uint32_t Ctx) {
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetScanMode);
        req.Send(kbt::msg::GetScanModeReq{Hdl->HdlWord, Ctx});
        return KBT_REQUEST_DONE(req, "GetScanMode,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
