#define KBT_LOG_MODULE "BtLib_api"

#include <cstring>

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"

using kbt::Exclusive;
using kbt::Put32;

namespace {
constexpr uint32_t kSppDataMax = 3072;
constexpr uint32_t kSppSendHdr = 12;
} // namespace

extern "C" {

KBT_API BtRet kbt_SppConnect(BtLibHdl *Hdl, const char *Addr, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Addr)) return BT_ERR_PARAM;
    KBT_API_TRY
        unsigned char p[136] = {};
        kbt::PutStr(p, 0, Addr);
        Put32(p, 128, Hdl->HdlWord);
        Put32(p, 132, Ctx);
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 26, p, sizeof p,
                                "SSP connect,Hdl=0x%x,Addr=%s,Ctx=0x%x", Hdl->HdlWord, Addr, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppStart(BtLibHdl *Hdl, uint32_t Ctx) {
    // In open mode the service runs the channel itself.
    if (kbt::OpenModeFlag.load() != 0) return BT_OK;
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[2] = {Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 17, p, sizeof p,
                                "SppStart,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppStop(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        uint32_t p[2] = {Hdl->HdlWord, Ctx};
        return KBT_SEND_REQUEST(Hdl, Exclusive::Needed, 18, p, sizeof p,
                                "SppStopReq,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_SppSend(BtLibHdl *Hdl, const void *Data, uint32_t Len, uint32_t Ctx) {
    if (Hdl == nullptr || Data == nullptr || Len == 0 || Len > kSppDataMax) return BT_ERR_PARAM;
    KBT_API_TRY
        // Every byte that is sent is stored: the three words and the caller's
        // data, copied once. The rest of the buffer is not sent.
        unsigned char p[kSppSendHdr + kSppDataMax];
        Put32(p, 0, Hdl->HdlWord);
        Put32(p, 4, Ctx);
        Put32(p, 8, Len);
        std::memcpy(p + kSppSendHdr, Data, Len);
        return KBT_SEND_REQUEST(Hdl, Exclusive::NotNeeded, 19, p, kSppSendHdr + Len,
                                "SppSend,Hdl=0x%x,Data=0x%x,Len=0x%x,Ctx=0x%x", Hdl->HdlWord,
                                static_cast<unsigned>(reinterpret_cast<uintptr_t>(Data)), Len,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
