// Turns the handle's answer timeout into a due tick per request and fails the requests that pass
// it. The timer callback takes the expired entries from the in-flight table, arms the timer again
// while others wait, then fails those taken. DeadlineArmed keeps concurrent callers from starting
// the timer twice.
#define KBT_LOG_MODULE "BtLib"

#include "Deadline.h"

#include "ApiGuard.h"
#include "BtLib.h"
#include "BtLibHdl.h"
#include "InFlight.h"
#include "LibLog.h"
#include "sys.h"

namespace kbt {

uint32_t Deadline_For(BtLibHdl *hdl) {
    const uint32_t timeout = hdl->AnswerTimeoutMs.load();
    if (timeout == 0) return 0;
    // The sum may wrap: tick 0xFFFFFFF0 plus 16 gives 0, stored as 1, one millisecond late.
    const uint32_t due = kbt_GetTickMs() + timeout;
    return due == 0 ? 1 : due; // 0 means none
}

void Deadline_Arm(BtLibHdl *hdl) {
    // Only the caller that turns the flag from false to true starts the timer.
    if (hdl->DeadlineTimerHdl == nullptr || hdl->DeadlineArmed.exchange(true)) return;
    KBT_ASSERT(kr::timer::Start(hdl->DeadlineTimerHdl));
}

bool Deadline_DropsLate(BtLibHdl *hdl, uint32_t id, uint32_t ctx) {
    if (!hdl->DropUnmatched.load()) return false;
    KBT_LOGW("Late Answer,Id=%d,Ctx=0x%x", static_cast<int>(id), ctx);
    return true;
}

} // namespace kbt

void BtLib_DeadlineTimerExpCb(kr::timer::Timer *timer, void *user) {
    (void)timer;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;
    // Cleared before the look, so that a request entered meanwhile arms the
    // timer again.
    hdl->DeadlineArmed.store(false);
    kbt::InFlightEntry taken[kbt::kInFlightMax];
    bool more = false;
    const uint32_t n = kbt::InFlight_TakeExpired(hdl->InFlight, kbt_GetTickMs(), taken, &more);
    for (uint32_t i = 0; i < n; ++i)
        KBT_LOGW("Answer Timeout,Id=%d,Ctx=0x%x", static_cast<int>(taken[i].id), taken[i].ctx);
    // Also set for an expired entry still being sent, which a later tick takes.
    if (more) kbt::Deadline_Arm(hdl);
    kbt::InFlight_FailAll(hdl, taken, n);
}

extern "C" {

KBT_API BtRet kbt_SetAnswerTimeout(BtLibHdl *Hdl, uint32_t TimeoutMs) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        if (Hdl->DeadlineTimerHdl == nullptr) {
            KBT_LOGE("Deadline Timer Invalid,Hdl=0x%x", Hdl->HdlWord);
            return BT_ERR_FAIL;
        }
        Hdl->AnswerTimeoutMs.store(TimeoutMs);
        // A later timeout of 0 leaves this set, since answers to requests already failed may still
        // come.
        if (TimeoutMs != 0) Hdl->DropUnmatched.store(true);
        KBT_LOGI("SetAnswerTimeout,Hdl=0x%x,TimeoutMs=%u", Hdl->HdlWord, TimeoutMs);
        return BT_OK;
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
