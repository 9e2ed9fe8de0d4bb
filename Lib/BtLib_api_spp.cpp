// The SPP data channel: connect, start, stop and send.
#define KBT_LOG_MODULE "BtLib_api"

#include <cstring>

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"

using kbt::Request;
using kbt::msg::Id;

extern "C" {

KBT_API BtRet kbt_SppConnect(BtLibHdl *Hdl, const char *Addr, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    const size_t addr_len = kbt::StrArgLen(Addr);
    if (addr_len == 0) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Framed<kbt::msg::SppConnectReq> p{};
        kbt::PutStr(p->Str, Addr, addr_len);
        Request req(Hdl, Id::SppConnect, Ctx);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "SSP connect,Hdl=0x%x,Addr=%s,Ctx=0x%x", Hdl->HdlWord, Addr,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppStart(BtLibHdl *Hdl, uint32_t Ctx) {
    // In open mode the service runs the channel itself.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::SppStart, Ctx);
        req.Send(kbt::msg::SppStartReq{});
        return KBT_REQUEST_DONE(req, "SppStart,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppStop(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        Request req(Hdl, Id::SppStop, Ctx);
        req.Send(kbt::msg::SppStopReq{});
        return KBT_REQUEST_DONE(req, "SppStopReq,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppSend(BtLibHdl *Hdl, const void *Data, uint32_t Len, uint32_t Ctx) {
    if (Hdl == nullptr || Data == nullptr || Len == 0 || Len > kbt::msg::kSppDataMax)
        return BT_ERR_PARAM;
    KBT_API_TRY
        // Every byte that is sent is stored: the three words (Hdl and Ctx
        // stamped by the request) and the caller's data, copied once. The
        // rest of the buffer is not sent.
        kbt::Framed<kbt::msg::SppSendReq> p;
        p->Len = Len;
        std::memcpy(p->Data, Data, Len);
        Request req(Hdl, Id::SppSend, Ctx);
        req.Send(p, kbt::msg::kSppSendFixed + Len);
        return KBT_REQUEST_DONE(req, "SppSend,Hdl=0x%x,Data=0x%x,Len=0x%x,Ctx=0x%x", Hdl->HdlWord,
                                static_cast<unsigned>(reinterpret_cast<uintptr_t>(Data)), Len, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
