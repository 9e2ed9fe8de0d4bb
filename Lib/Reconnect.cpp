// The link to the service: learning that it is lost, what the handle does
// then, and the reconnect with back-off. Everything here runs on the loop
// thread (the queue's callback and the two link timers); the queue changes
// only under the handle's LinkLock, which a sender holds only to take it.
// The loop thread never waits for a sender: a queue that a loss takes away
// is kept aside until the last sender that took it is done (RetiredQueue),
// and the reconnect waits for that on its own timer.
#define KBT_LOG_MODULE "BtLib"

#include <chrono>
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
// Optional as well: a platform queue that cannot connect in steps leaves
// these null, and an attempt then runs PipeQ_Connect within its budget.
// NOLINTNEXTLINE(readability-redundant-declaration)
extern "C" int PipeQ_ConnectBegin(PipeQ **q, const char *addr, int *fd) __attribute__((weak));
// NOLINTNEXTLINE(readability-redundant-declaration)
extern "C" int PipeQ_ConnectStep(PipeQ *q, int *wait_ms) __attribute__((weak));

namespace {

// The back-off between attempts (docs/api.md, "Link state"): 50 ms after a
// link that stayed up for kLinkStableMs, else twice the wait before the
// attempt that made the lost link (or that failed), up to kBackoffMaxMs. So a
// service that goes away at once after each announcement is tried at the
// maximum rate only for a few steps.
constexpr uint32_t kBackoffFirstMs = 50;
constexpr uint32_t kBackoffMaxMs = 1000;
constexpr uint64_t kLinkStableMs = 5000;

// The link timers' tick: the reconnect timer counts it up to the back-off.
static_assert(kBackoffFirstMs == kbt::kLinkTickMs, "the back-off starts at one tick");

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t Grown(uint32_t backoff) {
    if (backoff == 0) return kBackoffFirstMs;
    return backoff * 2 < kBackoffMaxMs ? backoff * 2 : kBackoffMaxMs;
}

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

    // A link that did not stay up long does not earn the first step again.
    const uint64_t up_ms = NowMs() - hdl->LinkUpAtMs;
    hdl->ReconnectBackoffMs =
        up_ms >= kLinkStableMs ? kBackoffFirstMs : Grown(hdl->ReconnectBackoffMs);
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

// Ends the attempt under way (its queue goes, the link stays Lost), and
// waits longer for the next.
static void AttemptFailed(BtLibHdl *hdl) {
    kbt::LinkParts failed{};
    {
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        failed = kbt::Link_Take(hdl, kbt::LinkState::Lost);
    }
    hdl->Connecting = false;
    kbt::Link_End(hdl, failed);
    hdl->ReconnectBackoffMs = Grown(hdl->ReconnectBackoffMs);
    hdl->ReconnectWaitMs = 0;
    Restart(hdl->ReconnectTimerHdl);
}

// The queue is connected: the announcement (message 2, the same handle
// word) is the first message of the handle on it, since other senders take
// the queue only once the link is up.
static void Announce(BtLibHdl *hdl) {
    hdl->Connecting = false;
    bool announced;
    {
        kbt::Request req(hdl, kbt::msg::Id::CreatHdl);
        announced = req.Send(kbt::msg::CreatHdlReq{});
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        if (announced) {
            hdl->SendFailed.store(false);
            // The first connection of a handle made before its service is
            // no comeback.
            if (!hdl->NeverUp) hdl->Reconnects.fetch_add(1);
            hdl->NeverUp = false;
            hdl->LinkUpAtMs = NowMs();
            kbt::Link_Announced(hdl);
        }
    }
    if (!announced) {
        // Only this thread sent on the joining queue, and its send is done:
        // the queue can go at once.
        KBT_LOGE("SendMsg Error");
        AttemptFailed(hdl);
        return;
    }
    KBT_LOGI("Link Up,Hdl=0x%x,ExclusiveCtrl=%d,Reconnects=%d", hdl->HdlWord, hdl->ExclusiveCtrl,
             static_cast<int>(hdl->Reconnects.load()));
    kbt::Capture_LinkUp(hdl, hdl->Reconnects.load());
    Restart(hdl->LinkWatchTimerHdl);
    // No message of the new queue has been dispatched yet: its descriptor
    // is served from the next turn on.
    BtLib_NotifyLink(hdl, 1);
}

// One step of the attempt under way, as far as the sockets allow without
// waiting; the descriptor's readiness and the reconnect tick resume it, and
// the queue ends it within its connect budget.
static void StepAttempt(BtLibHdl *hdl) {
    int wait_ms = 0;
    const int r = PipeQ_ConnectStep(hdl->QueueHdl, &wait_ms);
    if (r == 1)
        Announce(hdl);
    else if (r == 0)
        AttemptFailed(hdl);
}

// The descriptor of a queue that a reconnect made: it steps the attempt
// while the queue connects, and carries the service's messages from then on.
static void AttemptPollCallback(int fd, uint32_t events, void *user) {
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr || hdl->Deleting.load()) return;
    if (!hdl->Connecting) {
        BtLib_QueuePollCallback(fd, events, user);
        return;
    }
    StepAttempt(hdl);
}

// Starts an attempt: a queue that connects in steps, attached to the handle
// (Joining) with its descriptor on the poll instance; no sender but the
// announcement takes it before the link is up.
static void BeginAttempt(BtLibHdl *hdl) {
    PipeQ *queue = nullptr;
    int fd = -1;
    const bool stepped = PipeQ_ConnectBegin != nullptr && PipeQ_ConnectStep != nullptr;
    const int begun = stepped ? PipeQ_ConnectBegin(&queue, KBT_ENDPOINT, &fd)
                              : PipeQ_Connect(&queue, KBT_ENDPOINT, 0, &fd, 0, 0);
    if (begun == 0) {
        AttemptFailed(hdl);
        return;
    }
    if (FdPoll_AddFd(hdl->PollHdl, fd, FDPOLL_IN, AttemptPollCallback, hdl) == 0) {
        KBT_LOGE("FdPoll Add Queue Fd Error");
        PipeQ_Del(&queue);
        AttemptFailed(hdl);
        return;
    }
    {
        kbt::HdlLockGuard guard(&hdl->LinkLock);
        kbt::Link_Attach(hdl, queue, fd);
    }
    hdl->Connecting = stepped;
    if (stepped)
        Restart(hdl->ReconnectTimerHdl);
    else
        Announce(hdl);
}

void BtLib_ReconnectTimerExpCb(kr::timer::Timer *timer, void *user) {
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr || hdl->Deleting.load()) return;
    const kbt::LinkState state = kbt::Link_State(hdl);
    if (state == kbt::LinkState::Joining && hdl->Connecting) {
        // The tick resumes the attempt at the latest, so that its budget
        // ends it also when the descriptor stays quiet.
        Restart(timer);
        StepAttempt(hdl);
        return;
    }
    if (state != kbt::LinkState::Lost) return;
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
    BeginAttempt(hdl);
}
