// Pairing and pairing records: confirming a pairing, starting one, and
// reading and deleting the records.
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

// Shares its shape with kbt_ActivePair: one string and one word in a frame, under a different
// message id. A null handle or a string whose StrArgLen is 0 returns BT_ERR_PARAM before a Request
// exists, so nothing is sent.
KBT_API BtRet kbt_PairConfirm(BtLibHdl *Hdl, const char *Addr, int32_t Answer, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    const size_t addr_len = kbt::StrArgLen(Addr);
    if (addr_len == 0) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Framed<kbt::msg::PairConfirmReq> p{};
        // Answer goes into the frame as given, with no range check here.
        p->Word = Answer;
        PutStr(p->Str, Addr, addr_len);
        Request req(Hdl, Id::PairConfirm, Ctx);
        // Send's result is not tested here; the return value comes from KBT_REQUEST_DONE, which
        // gets the same req.
        req.Send(p);
        return KBT_REQUEST_DONE(req, "PairConfirm,Hdl=0x%x,Addr=%s,Answer=%d,Ctx=0x%x",
                                Hdl->HdlWord, Addr, Answer, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_ActivePair(BtLibHdl *Hdl, const char *DevInfo, int32_t Flag, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    const size_t devinfo_len = kbt::StrArgLen(DevInfo);
    if (devinfo_len == 0) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Framed<kbt::msg::PairActiveReq> p{};
        // Flag is likewise passed on unchecked.
        p->Word = Flag;
        PutStr(p->Str, DevInfo, devinfo_len);
        Request req(Hdl, Id::PairActive, Ctx);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "PairActive,Hdl=0x%x,DevInfo=%s,Flag=%d,Ctx=0x%x",
                                Hdl->HdlWord, DevInfo, Flag, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

// Ctx is the caller's only input besides the handle, and it travels through the Request, not the
// body.
KBT_API BtRet kbt_GetPairRecord(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::GetPairRecord, Ctx);
        req.Send(kbt::msg::GetPairRecordReq{});
        return KBT_REQUEST_DONE(req, "GetPairRecord,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

// Only a null handle is refused here; a negative Index is sent like any other.
KBT_API BtRet kbt_DelPairRecord(BtLibHdl *Hdl, int32_t Index, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::DelPairRecord, Ctx);
        // Index 2, for example, gives the body {2, 0, 0}.
        req.Send(kbt::msg::DelPairRecordReq{Index, 0, 0});
        return KBT_REQUEST_DONE(req, "DelPairRecord,Hdl=0x%x,Index=%d,Ctx=0x%x", Hdl->HdlWord,
                                Index, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
