#define KBT_LOG_MODULE "BtLib_api"

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"

using kbt::Exclusive;
using kbt::Put32;
using kbt::PutStr;

namespace {

// Messages 8 and 12: a leading word, a 128-byte string, Hdl and Ctx.
struct WordStrPayload {
    unsigned char b[140] = {};
    WordStrPayload(int32_t word, const char *s, uint32_t hdl, uint32_t ctx) {
        Put32(b, 0, static_cast<uint32_t>(word));
        PutStr(b, 4, s);
        Put32(b, 132, hdl);
        Put32(b, 136, ctx);
    }
};

} // namespace

extern "C" {

KBT_API BtRet kbt_PairConfirm(BtLibHdl *Hdl, const char *Addr, int32_t Answer, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Addr)) return BT_ERR_PARAM;
    KBT_API_TRY
        WordStrPayload p(Answer, Addr, Hdl->HdlWord, Ctx);
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 8, p.b, sizeof p.b,
                                "PairConfirm,Hdl=0x%x,Addr=%s,Answer=%d,Ctx=0x%x", Hdl->HdlWord,
                                Addr, Answer, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_ActivePair(BtLibHdl *Hdl, const char *DevInfo, int32_t Flag, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(DevInfo)) return BT_ERR_PARAM;
    KBT_API_TRY
        WordStrPayload p(Flag, DevInfo, Hdl->HdlWord, Ctx);
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 12, p.b, sizeof p.b,
                                "PairActive,Hdl=0x%x,DevInfo=%s,Flag=%d,Ctx=0x%x", Hdl->HdlWord,
                                DevInfo, Flag, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetPairRecord(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[2] = {Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::NotNeeded, 9, p, sizeof p,
                                "GetPairRecord,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_DelPairRecord(BtLibHdl *Hdl, int32_t Index, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[3] = {static_cast<uint32_t>(Index), Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 10, p, sizeof p,
                                "DelPairRecord,Hdl=0x%x,Index=%d,Ctx=0x%x", Hdl->HdlWord, Index,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SetDevName(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Name)) return BT_ERR_PARAM;
    KBT_API_TRY
        unsigned char p[136] = {};
        PutStr(p, 0, Name);
        Put32(p, 128, Hdl->HdlWord);
        Put32(p, 132, Ctx);
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 13, p, sizeof p,
                                "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", Hdl->HdlWord, Name, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetDevName(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[2] = {Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::NotNeeded, 14, p, sizeof p,
                                "GetDevName,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SetScanMode(BtLibHdl *Hdl, int32_t Mode, uint32_t Ctx) {
    // While the service runs in open mode the scan mode is not the library's
    // to change: the call succeeds without a message.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[3] = {static_cast<uint32_t>(Mode), Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 15, p, sizeof p,
                                "SetScanMode,Hdl=0x%x,Mode=%d,Ctx=0x%x", Hdl->HdlWord, Mode, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_GetScanMode(BtLibHdl *Hdl, uint32_t Ctx) {
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[2] = {Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::NotNeeded, 16, p, sizeof p,
                                "GetScanMode,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
