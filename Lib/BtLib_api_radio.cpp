// Opening and closing the radio. kbt_Open does the caller-thread half of the
// open sequence; the timers in BtLib_open.cpp do the rest on the loop thread.
#define KBT_LOG_MODULE "BtLib_api"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ApiGuard.h"
#include "BdAddrFile.h"
#include "BtLib.h"
#include "BtLibHdl.h"
#include "Capture.h"
#include "LibLog.h"
#include "Request.h"

namespace {

constexpr uint32_t kSequenceStepMs = 50;

} // namespace

extern "C" {

KBT_API BtRet kbt_Open(BtLibHdl *Hdl, int32_t PowerPort, int32_t RstPort, uint32_t Reserved1,
                       uint32_t Reserved2, uint32_t Addr, uint32_t Ctx) {
    // The sequence drives the lines only through PortCtrlCb, so a table
    // without it cannot open the radio.
    if (Hdl == nullptr || PowerPort == BT_PORT_NONE || Hdl->Callbacks.PortCtrlCb == nullptr)
        return BT_ERR_PARAM;
    KBT_API_TRY
        // The open request itself goes out from the timers (BtLib_open.cpp)
        // through a Request of their own; this one tests exclusive control,
        // and the lock keeps the sequence's words whole for the timers.
        kbt::Request req(Hdl, kbt::msg::Id::OpenBt);
        if (req.Refused())
            return kbt::Capture_Refused(Hdl, kbt::msg::Id::OpenBt, Ctx, BT_ERR_NOT_EXCLUSIVE);
        kbt::HdlLockGuard guard(&Hdl->HdlLock);

        // A failure is recorded there and does not stop the sequence.
        if (Addr != 0) (void)kbt::BdAddrFile_Write(Addr);
        BtLib_DealUartCurrentInjection();

        // A new generation of the sequence: a step of an earlier call that
        // is still running, or expires late, does nothing from here on.
        Hdl->PowerPort = PowerPort;
        Hdl->RstPort = RstPort;
        Hdl->OpenReserved1 = Reserved1;
        Hdl->OpenReserved2 = Reserved2;
        Hdl->OpenCtx = Ctx;
        ++Hdl->OpenSeq;
        Hdl->OpenStep = kbt::kOpenStepPower;

        kbt::Capture_Line(Hdl, PowerPort, BT_LEVEL_LOW, Ctx);
        Hdl->Callbacks.PortCtrlCb(Hdl, PowerPort, BT_LEVEL_LOW, Ctx);

        // The timers are made on the handle's own poll instance by name: they
        // never run on (or outlive) another handle's loop, whichever thread
        // calls, and the calling thread's own timer binding stays as it was.
        const auto poll_word = reinterpret_cast<uintptr_t>(Hdl->PollHdl);

        // Stopping a running timer cancels the sequence of an earlier open, so
        // only the newest sequence sends a request.
        if (Hdl->PowerTimerHdl == nullptr)
            Hdl->PowerTimerHdl = kr::timer::CreatOn(poll_word, 0, kSequenceStepMs,
                                                    BtLib_PowerPullDownTimerExpCb, Hdl);
        else
            kr::timer::Stop(Hdl->PowerTimerHdl);
        if (Hdl->RstTimerHdl == nullptr)
            Hdl->RstTimerHdl =
                kr::timer::CreatOn(poll_word, 0, kSequenceStepMs, BtLib_RstPullDownTimerExpCb, Hdl);
        else
            kr::timer::Stop(Hdl->RstTimerHdl);

        if (Hdl->PowerTimerHdl == nullptr || Hdl->RstTimerHdl == nullptr) {
            KBT_LOGE("PowerTimerHdl Invalid!");
            return BT_ERR_FAIL;
        }
        if (kr::timer::Start(Hdl->PowerTimerHdl) == 0) {
            KBT_LOGE("Start PowerTimerHdl Err!");
            return BT_ERR_FAIL;
        }

        KBT_LOGI("OpenBt,Hdl=0x%x,Port=%d-%d,Addr=%x,Ctx=0x%x", Hdl->HdlWord, PowerPort, RstPort,
                 Addr, Ctx);
        return BT_OK;
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_Close(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Request req(Hdl, kbt::msg::Id::CloseBt, Ctx);
        req.Send(kbt::msg::CloseBtReq{});
        return KBT_REQUEST_DONE(req, "CloseBt,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
