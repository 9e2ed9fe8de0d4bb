// The link to the service: learning that it is lost, what the handle does
// then, and the reconnect with back-off. Everything here runs on the loop
// thread (the queue's callback and the two link timers); the queue and its
// descriptor change only under the handle's lock, which every sender holds.
#define KBT_LOG_MODULE "BtLib"

#include <cstring>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "InFlight.h"
#include "LibLog.h"
#include "Request.h"
#include "sys.h"

// An optional operation of the platform queue: a queue that lacks it leaves
// the address null, and the loss is then learned from a failing send.
// The declaration repeats the queue header's on purpose, to add the weak
// reference.
// NOLINTNEXTLINE(readability-redundant-declaration)
extern "C" int PipeQ_IsConnected(PipeQ *q) __attribute__((weak));

namespace {

constexpr uint32_t kBackoffFirstMs = 50;
constexpr uint32_t kBackoffMaxMs = 1000;

// The link timers' tick: the reconnect timer counts it up to the back-off.
static_assert(kBackoffFirstMs == kbt::kLinkTickMs, "the back-off starts at one tick");

void Restart(kr::timer::Timer *timer) {
    if (timer != nullptr) KBT_ASSERT(kr::timer::Start(timer));
}

// What the application had from the old service goes back to the values of
// a new handle; the next service's own messages set them again.
void ResetCaches(BtLibHdl *hdl) {
    hdl->BtState = 0;
    hdl->SppState = 0;
    hdl->FtpState = 0;
    std::memset(hdl->BtVerInfo1, 0, sizeof hdl->BtVerInfo1);
    std::memset(hdl->BtVerInfo2, 0, sizeof hdl->BtVerInfo2);
}

} // namespace

bool BtLib_LinkSeemsLost(BtLibHdl *hdl) {
    if (!kbt::Link_IsUp(hdl)) return false;
    const bool send_failed = hdl->SendFailed.exchange(false);
    if (PipeQ_IsConnected != nullptr) return PipeQ_IsConnected(hdl->QueueHdl) == 0;
    return send_failed;
}

void BtLib_LinkLost(BtLibHdl *hdl) {
    kbt::LinkParts old{};
    kbt::InFlightEntry taken[kbt::kInFlightMax];
    uint32_t n = 0;
    {
        kbt::HdlLockGuard guard(&hdl->HdlLock);
        if (!kbt::Link_IsUp(hdl)) return;
        old = kbt::Link_Take(hdl, kbt::LinkState::Lost);
        ResetCaches(hdl);
        n = kbt::InFlight_TakeAll(hdl->InFlight, taken);
    }
    // No sender holds the old queue any more; it goes with its descriptor.
    kbt::Link_End(hdl, old);
    KBT_LOGW("Link Lost,Hdl=0x%x,InFlight=%d", hdl->HdlWord, static_cast<int>(n));

    hdl->ReconnectBackoffMs = kBackoffFirstMs;
    hdl->ReconnectWaitMs = 0;
    if (hdl->LinkWatchTimerHdl != nullptr) kr::timer::Stop(hdl->LinkWatchTimerHdl);
    Restart(hdl->ReconnectTimerHdl);
    kbt::InFlight_FailAll(hdl, taken, n);
}

void BtLib_LinkWatchTimerExpCb(kr::timer::Timer *timer, void *user) {
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr || !kbt::Link_IsUp(hdl)) return;
    if (BtLib_LinkSeemsLost(hdl)) {
        BtLib_LinkLost(hdl);
        return;
    }
    Restart(timer);
}

// One attempt: a new queue, its descriptor on the poll instance, and the
// announcement (message 2, the same handle word) as the first message of
// the handle on it, all before any other sender sees the queue.
static bool Reconnect(BtLibHdl *hdl) {
    PipeQ *queue = nullptr;
    int fd = -1;
    if (PipeQ_Connect(&queue, KBT_ENDPOINT, 0, &fd, 0, 0) == 0) return false;
    if (FdPoll_AddFd(hdl->PollHdl, fd, FDPOLL_IN, BtLib_QueuePollCallback, hdl) == 0) {
        KBT_LOGE("FdPoll Add Queue Fd Error");
        PipeQ_Del(&queue);
        return false;
    }
    bool announced;
    kbt::LinkParts refused{};
    {
        kbt::Request req(hdl, kbt::msg::Id::CreatHdl);
        kbt::Link_Attach(hdl, queue, fd);
        announced = req.Send(kbt::msg::CreatHdlReq{});
        if (announced) {
            hdl->SendFailed.store(false);
            hdl->Reconnects.fetch_add(1);
            kbt::Link_Announced(hdl);
        } else {
            refused = kbt::Link_Take(hdl, kbt::LinkState::Lost);
        }
    }
    if (!announced) {
        KBT_LOGE("SendMsg Error");
        kbt::Link_End(hdl, refused);
        return false;
    }
    KBT_LOGI("Link Up,Hdl=0x%x,ExclusiveCtrl=%d,Reconnects=%d", hdl->HdlWord, hdl->ExclusiveCtrl,
             static_cast<int>(hdl->Reconnects.load()));
    return true;
}

void BtLib_ReconnectTimerExpCb(kr::timer::Timer *timer, void *user) {
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr || kbt::Link_State(hdl) != kbt::LinkState::Lost || hdl->Deleting.load())
        return;
    hdl->ReconnectWaitMs += kbt::kLinkTickMs;
    if (hdl->ReconnectWaitMs < hdl->ReconnectBackoffMs) {
        Restart(timer);
        return;
    }
    hdl->ReconnectWaitMs = 0;
    if (Reconnect(hdl)) {
        Restart(hdl->LinkWatchTimerHdl);
        return;
    }
    const uint32_t doubled = hdl->ReconnectBackoffMs * 2;
    hdl->ReconnectBackoffMs = doubled < kBackoffMaxMs ? doubled : kBackoffMaxMs;
    Restart(timer);
}
