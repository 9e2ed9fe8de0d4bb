// The link to the service: learning that it is lost, what the handle does
// then, and the reconnect with back-off. Everything here runs on the loop
// thread (the queue's callback and the two link timers); the queue changes
// only under the handle's LinkLock, which a sender holds only to take it.
// The loop thread never waits for a sender: a queue that a loss takes away
// is kept aside until the last sender that took it is done (RetiredQueue),
// and the reconnect waits for that on its own timer.
#define KBT_LOG_MODULE "BtLib"

#include <cstring>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "Capture.h"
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
    hdl->BtState.store(0);
    hdl->SppState.store(0);
    hdl->FtpState.store(0);
    kbt::HdlLockGuard guard(&hdl->VerLock);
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
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        if (!kbt::Link_IsUp(hdl)) return;
        old = kbt::Link_Take(hdl, kbt::LinkState::Lost);
        n = kbt::InFlight_TakeAll(hdl->InFlight, taken);
    }
    ResetCaches(hdl);
    // No new sender takes the old queue; its descriptor goes now, the queue
    // once the senders that took it before are done (at once when there are
    // none).
    hdl->RetiredQueue = old.queue;
    old.queue = nullptr;
    kbt::Link_End(hdl, old);
    BtLib_ReapRetiredQueue(hdl);
    KBT_LOGW("Link Lost,Hdl=0x%x,InFlight=%d", hdl->HdlWord, static_cast<int>(n));
    kbt::Capture_LinkLost(hdl, taken, n);

    hdl->ReconnectBackoffMs = kBackoffFirstMs;
    hdl->ReconnectWaitMs = 0;
    if (hdl->LinkWatchTimerHdl != nullptr) kr::timer::Stop(hdl->LinkWatchTimerHdl);
    Restart(hdl->ReconnectTimerHdl);
    kbt::InFlight_FailAll(hdl, taken, n);
    // The application hears of the loss after the failures it caused; with
    // sends still under way, once those are done (the reconnect timer).
    if (hdl->RetiredQueue == nullptr)
        BtLib_NotifyLink(hdl, 0);
    else
        hdl->DownOwed = true;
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

bool BtLib_ReapRetiredQueue(BtLibHdl *hdl) {
    if (hdl->RetiredQueue == nullptr) return true;
    if (hdl->Senders.load() != 0) return false;
    PipeQ_Del(&hdl->RetiredQueue);
    hdl->RetiredQueue = nullptr;
    // Requests whose send was under way at the loss and went out get their
    // failure callback now that every such send is done.
    kbt::InFlightEntry taken[kbt::kInFlightMax];
    const uint32_t n = kbt::InFlight_TakeAll(hdl->InFlight, taken);
    kbt::InFlight_FailAll(hdl, taken, n);
    return true;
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
        // Other senders take the queue only once the link is up, so the
        // announcement is the handle's first message on it.
        {
            kbt::HdlLockGuard guard(&hdl->LinkLock);
            kbt::Link_Attach(hdl, queue, fd);
        }
        kbt::Request req(hdl, kbt::msg::Id::CreatHdl);
        announced = req.Send(kbt::msg::CreatHdlReq{});
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        if (announced) {
            hdl->SendFailed.store(false);
            // The first connection of a handle made before its service is
            // no comeback.
            if (!hdl->NeverUp) hdl->Reconnects.fetch_add(1);
            hdl->NeverUp = false;
            kbt::Link_Announced(hdl);
        } else {
            // Only this thread sent on the joining queue, and its send is
            // done: the queue can go at once.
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
    kbt::Capture_LinkUp(hdl, hdl->Reconnects.load());
    // Still inside the timer's callback: no message of the new queue has
    // been dispatched yet.
    BtLib_NotifyLink(hdl, 1);
    return true;
}

void BtLib_ReconnectTimerExpCb(kr::timer::Timer *timer, void *user) {
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr || kbt::Link_State(hdl) != kbt::LinkState::Lost || hdl->Deleting.load())
        return;
    hdl->ReconnectWaitMs += kbt::kLinkTickMs;
    // A queue of the lost link that a sender still uses goes first (its
    // requests' failures, then the link-down call); an attempt waits for it.
    if (!BtLib_ReapRetiredQueue(hdl)) {
        Restart(timer);
        return;
    }
    if (hdl->DownOwed) {
        hdl->DownOwed = false;
        BtLib_NotifyLink(hdl, 0);
    }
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
