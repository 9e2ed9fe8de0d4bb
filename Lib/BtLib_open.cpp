// The loop-thread half of the radio open sequence: the power and reset
// timers, whose last step sends the open request. kbt_Open
// (BtLib_api_radio.cpp) starts the sequence after serial port recovery
// (BtLib_uart.cpp).
#define KBT_LOG_MODULE "BtLib"

#include "BtLib.h"
#include "BtLibHdl.h"
#include "Capture.h"
#include "LibLog.h"
#include "Request.h"

namespace {

// One step of the open sequence, with the words kbt_Open stored for it.
struct Step {
    uint32_t seq;
    int32_t power;
    int32_t rst;
    uint32_t ctx;
};

// Begins the step that the handle expects next, reading its words under the
// lock; false when the sequence expects another step (a newer kbt_Open
// started over, or none runs), and the callback then does nothing.
bool BeginStep(BtLibHdl *hdl, uint32_t step_id, Step &step) {
    kbt::HdlLockGuard guard(&hdl->HdlLock);
    if (hdl->OpenStep != step_id) return false;
    hdl->OpenStep = step_id == kbt::kOpenStepPower && hdl->RstPort != BT_PORT_NONE
                        ? kbt::kOpenStepReset
                        : kbt::kOpenStepNone;
    step = {hdl->OpenSeq, hdl->PowerPort, hdl->RstPort, hdl->OpenCtx};
    return true;
}

// Starts the reset timer unless a newer kbt_Open started over meanwhile.
void StartResetStep(BtLibHdl *hdl, const Step &step) {
    kbt::HdlLockGuard guard(&hdl->HdlLock);
    if (hdl->OpenSeq != step.seq) return;
    kr::timer::Timer *rst_timer = hdl->RstTimerHdl;
    const int started = rst_timer != nullptr ? kr::timer::Start(rst_timer) : 0;
    KBT_ASSERT(started);
}

// The handle's table cannot change after creation and kbt_Open refuses a
// table without PortCtrlCb, but a null slot is still never called.
void SetLine(BtLibHdl *hdl, int32_t port, int level, uint32_t ctx) {
    PortCtrlCb_t cb = hdl->Callbacks.PortCtrlCb;
    kbt::Capture_Line(hdl, port, level, ctx);
    if (cb != nullptr) cb(hdl, port, level, ctx);
}

enum class OpenSent { Sent, Failed, Superseded };

// Queues OpenBtReq through the request path, unless a newer kbt_Open started
// over while this step moved the lines (its own request goes out after its
// own edges). The lock is given back before the caller reports a failure.
OpenSent SendOpenReq(BtLibHdl *hdl, const Step &step) {
    // The lock is held across this send (on the loop thread), so that a
    // kbt_Open that starts over meanwhile waits for it and its own sequence
    // is the only one whose request goes out after it.
    kbt::HdlLockGuard guard(&hdl->HdlLock);
    kbt::Request req(hdl, kbt::msg::Id::OpenBt, step.ctx);
    if (hdl->OpenSeq != step.seq) return OpenSent::Superseded;
    return req.Send(kbt::msg::OpenBtReq{step.power, step.rst, 0, 0}) ? OpenSent::Sent
                                                                     : OpenSent::Failed;
}

// The application learns of an open request that never went out through
// the same slot that the service's answer would reach.
void ReportOpenFailed(BtLibHdl *hdl, uint32_t ctx) {
    ResultCb_t cb = hdl->Callbacks.OpenBtCb;
    if (cb != nullptr) cb(hdl, BT_ERR_FAIL, ctx);
}

// The last step of the sequence: the open request, with its records under
// the name of the timer callback that sends it (func).
void FinishOpen(BtLibHdl *hdl, const Step &step, const char *func) {
    const OpenSent sent = SendOpenReq(hdl, step);
    if (sent == OpenSent::Failed) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "SendMsg Error");
        ReportOpenFailed(hdl, step.ctx);
    } else if (sent == OpenSent::Superseded) {
        KBT_LOG_AS(func, KDLT_LEVEL_INFO, "Open superseded,Ctx=0x%x", step.ctx);
    }
}

} // namespace

// The timer callbacks are called by the timer service: nothing thrown by an
// application callback may reach it, so each body is fenced, and what was
// caught is recorded as the dispatcher records it.
void BtLib_PowerPullDownTimerExpCb(kr::timer::Timer *timer, void *user) {
    (void)timer;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;
    try {
        Step step;
        if (!BeginStep(hdl, kbt::kOpenStepPower, step)) return;

        SetLine(hdl, step.power, BT_LEVEL_HIGH, step.ctx);
        if (step.rst != BT_PORT_NONE) {
            // A short pulse on the reset line; the reset timer raises it again
            // and sends the open request.
            SetLine(hdl, step.rst, BT_LEVEL_HIGH, step.ctx);
            SetLine(hdl, step.rst, BT_LEVEL_LOW, step.ctx);
            StartResetStep(hdl, step);
        } else {
            FinishOpen(hdl, step, __func__);
        }
        KBT_LOGI("Power port done!");
    } catch (...) {
        KBT_LOGE("Callback Exception,Timer=%s", "PowerPullDown");
    }
}

void BtLib_RstPullDownTimerExpCb(kr::timer::Timer *timer, void *user) {
    (void)timer;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;
    try {
        Step step;
        if (!BeginStep(hdl, kbt::kOpenStepReset, step)) return;

        if (step.rst != BT_PORT_NONE) SetLine(hdl, step.rst, BT_LEVEL_HIGH, step.ctx);
        FinishOpen(hdl, step, __func__);
        KBT_LOGI("Reset port done!");
    } catch (...) {
        KBT_LOGE("Callback Exception,Timer=%s", "RstPullDown");
    }
}
