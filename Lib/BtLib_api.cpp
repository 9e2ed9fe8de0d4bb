// The handle's life: kbt_CreatHdlWithPoll makes the record, connects its
// queue, watches it on the poll instance and announces the handle
// (kbt_CreatHdlWaiting leaves the connecting to the loop thread); kbt_DelHdl
// ends the loops that run on it, announces the deletion and releases it;
// kbt_Loop and kbt_OnceLoop run its poll loop. Creation failure and deletion
// share one release (ReleaseHandle), whose link part is the one teardown of
// Link.h. The requests are the BtLib_api_*.cpp files, the dispatcher that the
// loop runs is BtLib.cpp.
#define KBT_LOG_MODULE "BtLib_api"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ApiGuard.h"
#include "BtLib.h"
#include "BtLibHdl.h"
#include "Capture.h"
#include "Deadline.h"
#include "HdlHoldBack.h"
#include "HdlRegistry.h"
#include "LibLog.h"
#include "Request.h"
#include "sys.h"

namespace {

constexpr uint32_t kCallbackTableSize = sizeof(SysCallback);
static_assert(sizeof(SysCallback) == 26 * sizeof(void *), "SysCallback is 26 pointer-sized words");

// The one teardown of a handle, for a creation that failed and for a
// deletion: the link (Link_Take and Link_End, as on its loss, once a request
// of another thread that is still in its send is done with the queue), then
// the timers, which belong to the poll instance, then the poll instance
// (unless it stays the caller's) and the handle's word. The record goes to
// the hold-back (HdlHoldBack.h).
void ReleaseHandle(BtLibHdl *hdl, bool keep_poll) {
    while (hdl->Senders.load() != 0) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kbt::LinkParts link = kbt::Link_Take(hdl, kbt::LinkState::Closed);
    kbt::Link_End(hdl, link);
    if (hdl->RetiredQueue != nullptr) PipeQ_Del(&hdl->RetiredQueue);
    if (hdl->PowerTimerHdl != nullptr) kr::timer::Del(&hdl->PowerTimerHdl);
    if (hdl->RstTimerHdl != nullptr) kr::timer::Del(&hdl->RstTimerHdl);
    if (hdl->LinkWatchTimerHdl != nullptr) kr::timer::Del(&hdl->LinkWatchTimerHdl);
    if (hdl->ReconnectTimerHdl != nullptr) kr::timer::Del(&hdl->ReconnectTimerHdl);
    if (hdl->DeadlineTimerHdl != nullptr) kr::timer::Del(&hdl->DeadlineTimerHdl);
    // A poll instance that stays the caller's keeps nothing of the handle.
    if (hdl->PollHdl != nullptr && !keep_poll) FdPoll_Del(&hdl->PollHdl);
    kbt::HdlRegistry_Remove(hdl->HdlWord);
    kbt::Capture_Detach(hdl);
    kbt::HdlHoldBack_Free(hdl, hdl->HdlWord);
}

// Releases what a failed creation had set up.
void CreationCleanUp(BtLibHdl *hdl, bool keep_poll) { ReleaseHandle(hdl, keep_poll); }

// The handle whose kbt_Loop or kbt_OnceLoop runs on this thread, if any.
thread_local BtLibHdl *t_loop_hdl = nullptr;

// Counts a thread inside the handle's loop for its scope, so that a
// deletion on another thread waits for it to leave.
class LoopScope {
public:
    explicit LoopScope(BtLibHdl *hdl) : hdl_(hdl), outer_(t_loop_hdl) {
        hdl_->LoopRuns.fetch_add(1);
        t_loop_hdl = hdl_;
    }
    ~LoopScope() {
        t_loop_hdl = outer_;
        hdl_->LoopRuns.fetch_sub(1); // the last touch of the handle
    }
    LoopScope(const LoopScope &) = delete;
    LoopScope &operator=(const LoopScope &) = delete;

private:
    BtLibHdl *hdl_;
    BtLibHdl *outer_;
};

// Ends the loops that run on the handle on other threads: each ends after
// its current turn, and no new one starts.
void EndLoops(BtLibHdl *hdl) {
    hdl->Deleting.store(true);
    while (hdl->LoopRuns.load() != 0) {
        FdPoll_Stop(hdl->PollHdl);
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Creation, for both ways (records under func's name). A handle that waits
// for its service is made with its link down and leaves a caller's poll
// instance to the caller when it fails; the other releases it.
BtLibHdl *Create(const char *func, uint8_t exclusive, const SysCallback *pp_Cb, FdPoll *poll,
                 bool waiting) {
    const bool release_poll = poll != nullptr && !waiting;
    const bool keep_poll = poll != nullptr && waiting;
    kbt::LogCtx.store(kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1), std::memory_order_relaxed);
    KBT_LOG_AS(func, KDLT_LEVEL_INFO, "Bt Client lib Compile at %s-%s Version = " KBT_VERSION,
               __DATE__, __TIME__);

    if (pp_Cb == nullptr) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "pp_Cb Is NULL");
        if (release_poll) FdPoll_Del(&poll);
        return nullptr;
    }
    if (pp_Cb->Size > kCallbackTableSize) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "SysCallback Size=%d-%d", static_cast<int>(pp_Cb->Size),
                   static_cast<int>(kCallbackTableSize));
        if (release_poll) FdPoll_Del(&poll);
        return nullptr;
    }

    auto *hdl = static_cast<BtLibHdl *>(std::malloc(sizeof(BtLibHdl)));
    // Blocks of deleted handles held back for enough creations go now,
    // after this block was taken, so it cannot be one of them.
    kbt::HdlHoldBack_Created();
    if (hdl == nullptr) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "malloc Error");
        if (release_poll) FdPoll_Del(&poll);
        return nullptr;
    }
    std::memset(static_cast<void *>(hdl), 0, sizeof *hdl);
    hdl->PowerPort = BT_PORT_NONE;
    hdl->RstPort = BT_PORT_NONE;
    hdl->ExclusiveCtrl = exclusive;
    std::memcpy(&hdl->Callbacks, pp_Cb, sizeof hdl->Callbacks);
    kbt::HdlLock_Init(&hdl->HdlLock);
    hdl->QueueFd = -1;

    // The word that stands for the handle in messages exists from here on, so
    // the dispatcher can name this handle as soon as anything arrives.
    hdl->HdlWord = kbt::HdlRegistry_Add(hdl);
    if (hdl->HdlWord == 0) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Hdl Register Error,Max=%d",
                   static_cast<int>(kbt::kMaxHandles));
        if (release_poll) FdPoll_Del(&poll);
        std::free(hdl);
        return nullptr;
    }
    kbt::Capture_Attach(hdl);

    if (poll != nullptr) {
        hdl->PollHdl = poll;
    } else {
        FdPoll_Creat(&hdl->PollHdl, 5);
    }
    if (hdl->PollHdl == nullptr) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "FdPoll Creat Error");
        CreationCleanUp(hdl, keep_poll);
        return nullptr;
    }

    // The link timers: the watch runs while the link is up, the reconnect
    // while it is down (Reconnect.cpp), the deadline check while answers with
    // a deadline are awaited. They are made on the handle's poll instance by
    // name, so the calling thread's own timer binding (the application's)
    // stays as it was.
    const auto poll_word = reinterpret_cast<uintptr_t>(hdl->PollHdl);
    hdl->LinkWatchTimerHdl =
        kr::timer::CreatOn(poll_word, 0, kbt::kLinkWatchMs, BtLib_LinkWatchTimerExpCb, hdl);
    hdl->ReconnectTimerHdl =
        kr::timer::CreatOn(poll_word, 0, kbt::kLinkTickMs, BtLib_ReconnectTimerExpCb, hdl);
    hdl->DeadlineTimerHdl =
        kr::timer::CreatOn(poll_word, 0, kbt::kDeadlineTickMs, BtLib_DeadlineTimerExpCb, hdl);
    if (hdl->LinkWatchTimerHdl == nullptr || hdl->ReconnectTimerHdl == nullptr ||
        hdl->DeadlineTimerHdl == nullptr) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Link Timer Creat Error");
        CreationCleanUp(hdl, keep_poll);
        return nullptr;
    }

    if (waiting) {
        // The loop thread connects when a service listens, with the
        // reconnect's back-off, and the link callback says "up".
        hdl->NeverUp = true;
        (void)kbt::Link_Take(hdl, kbt::LinkState::Lost);
        hdl->ReconnectBackoffMs = kbt::kLinkTickMs;
        KBT_ASSERT(kr::timer::Start(hdl->ReconnectTimerHdl));
        KBT_LOG_AS(func, KDLT_LEVEL_INFO, "Creat Hdl Waiting,ExclusiveCtrl=%d,Cb=0x%x,Hdl=0x%x",
                   exclusive, static_cast<unsigned>(reinterpret_cast<uintptr_t>(pp_Cb)),
                   hdl->HdlWord);
        return hdl;
    }

    if (kbt_Connect(&hdl->QueueHdl, KBT_ENDPOINT, &hdl->QueueFd) == 0) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Connect Error");
        CreationCleanUp(hdl, keep_poll);
        return nullptr;
    }

    if (FdPoll_AddFd(hdl->PollHdl, hdl->QueueFd, FDPOLL_IN, BtLib_QueuePollCallback, hdl) == 0) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "FdPoll Add Queue Fd Error");
        CreationCleanUp(hdl, keep_poll);
        return nullptr;
    }
    kbt::Link_Attach(hdl, hdl->QueueHdl, hdl->QueueFd);

    {
        kbt::Request req(hdl, kbt::msg::Id::CreatHdl);
        if (!req.Send(kbt::msg::CreatHdlReq{})) {
            KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "SendMsg Error");
            req.Release();
            CreationCleanUp(hdl, keep_poll);
            return nullptr;
        }
        kbt::Link_Announced(hdl);
    }
    KBT_ASSERT(kr::timer::Start(hdl->LinkWatchTimerHdl));

    KBT_LOG_AS(func, KDLT_LEVEL_INFO, "Creat Hdl Done,ExclusiveCtrl=%d,Cb=0x%x,Hdl=0x%x", exclusive,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(pp_Cb)), hdl->HdlWord);
    return hdl;
}

} // namespace

extern "C" {

KBT_API BtLibHdl *kbt_CreatHdlWithPoll(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                       struct FdPoll *Poll) {
    KBT_API_TRY
        return Create(__func__, ExclusiveCtrl, pp_Cb, Poll, false);
    KBT_API_CATCH(nullptr)
}

KBT_API BtLibHdl *kbt_CreatHdlWaiting(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                      struct FdPoll *Poll) {
    KBT_API_TRY
        return Create(__func__, ExclusiveCtrl, pp_Cb, Poll, true);
    KBT_API_CATCH(nullptr)
}

KBT_API BtLibHdl *kbt_CreatHdl(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb) {
    return kbt_CreatHdlWithPoll(ExclusiveCtrl, pp_Cb, nullptr);
}

KBT_API BtRet kbt_DelHdl(BtLibHdl **Hdl) {
    if (Hdl == nullptr || *Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        BtLibHdl *hdl = *Hdl;
        // A callback of the handle's own loop cannot free what that loop
        // still runs on.
        if (t_loop_hdl == hdl) {
            KBT_LOGE("DelHdl Refused,Called from the handle's own loop,Hdl=0x%x", hdl->HdlWord);
            return BT_ERR_PARAM;
        }
        EndLoops(hdl);
        {
            kbt::Request req(hdl, kbt::msg::Id::DelHdl);
            // The dispatcher is no longer called for the handle; its last
            // message goes out while the queue is still open.
            kbt::Link_Unwatch(hdl);
            if (!req.Send(kbt::msg::DelHdlReq{})) KBT_LOGE("SendMsg Error");
            *Hdl = nullptr;
        }
        ReleaseHandle(hdl, false);
        return BT_OK;
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API int kbt_Loop(BtLibHdl *Hdl) {
    if (Hdl == nullptr) return 0;
    KBT_API_TRY
        LoopScope scope(Hdl);
        if (Hdl->Deleting.load()) return 0;
        return FdPoll_Loop(Hdl->PollHdl, 1000);
    KBT_API_CATCH(0)
}

KBT_API BtRet kbt_StopLoop(BtLibHdl *Hdl) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        return FdPoll_Stop(Hdl->PollHdl) != 0 ? BT_OK : BT_ERR_FAIL;
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_OnceLoop(BtLibHdl *Hdl, int TimeoutMs) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        LoopScope scope(Hdl);
        if (Hdl->Deleting.load()) return BT_ERR_FAIL;
        return FdPoll_OnceLoop(Hdl->PollHdl, TimeoutMs) != 0 ? BT_OK : BT_ERR_FAIL;
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API const char *kbt_GetVerInfo(void) { return KBT_VERSION; }

} // extern "C"
