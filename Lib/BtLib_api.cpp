// The handle's life: kbt_CreatHdlWithPoll makes the record, connects its
// queue, watches it on the poll instance and announces the handle; kbt_DelHdl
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
#include "HdlRegistry.h"
#include "LibLog.h"
#include "Request.h"
#include "sys.h"

namespace {

constexpr uint32_t kCallbackTableSize = sizeof(SysCallback);
static_assert(sizeof(SysCallback) == 26 * sizeof(void *), "SysCallback is 26 pointer-sized words");

// The one teardown of a handle, for a creation that failed and for a
// deletion: the link (Link_Take and Link_End, as on its loss), then the
// timers, which belong to the poll instance, then the poll instance and the
// handle's word. The record itself is the caller's to free.
void ReleaseHandle(BtLibHdl *hdl) {
    kbt::LinkParts link = kbt::Link_Take(hdl, kbt::LinkState::Closed);
    kbt::Link_End(hdl, link);
    if (hdl->PowerTimerHdl != nullptr) kr::timer::Del(&hdl->PowerTimerHdl);
    if (hdl->RstTimerHdl != nullptr) kr::timer::Del(&hdl->RstTimerHdl);
    if (hdl->LinkWatchTimerHdl != nullptr) kr::timer::Del(&hdl->LinkWatchTimerHdl);
    if (hdl->ReconnectTimerHdl != nullptr) kr::timer::Del(&hdl->ReconnectTimerHdl);
    if (hdl->PollHdl != nullptr) FdPoll_Del(&hdl->PollHdl);
    kbt::HdlRegistry_Remove(hdl->HdlWord);
}

// Releases what a failed creation had set up.
void CreationCleanUp(BtLibHdl *hdl) {
    ReleaseHandle(hdl);
    std::free(hdl);
}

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

} // namespace

extern "C" {

KBT_API BtLibHdl *kbt_CreatHdlWithPoll(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                       struct FdPoll *Poll) {
    const uint8_t exclusive = ExclusiveCtrl;
    FdPoll *poll = Poll;
    KBT_API_TRY
        kbt::LogCtx.store(kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1),
                          std::memory_order_relaxed);
        KBT_LOGI("Bt Client lib Compile at %s-%s Version = " KBT_VERSION, __DATE__, __TIME__);

        if (pp_Cb == nullptr) {
            KBT_LOGE("pp_Cb Is NULL");
            if (poll != nullptr) FdPoll_Del(&poll);
            return nullptr;
        }
        if (pp_Cb->Size > kCallbackTableSize) {
            KBT_LOGE("SysCallback Size=%d-%d", static_cast<int>(pp_Cb->Size),
                     static_cast<int>(kCallbackTableSize));
            if (poll != nullptr) FdPoll_Del(&poll);
            return nullptr;
        }

        auto *hdl = static_cast<BtLibHdl *>(std::malloc(sizeof(BtLibHdl)));
        if (hdl == nullptr) {
            KBT_LOGE("malloc Error");
            if (poll != nullptr) FdPoll_Del(&poll);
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
            KBT_LOGE("Hdl Register Error,Max=%d", static_cast<int>(kbt::kMaxHandles));
            if (poll != nullptr) FdPoll_Del(&poll);
            std::free(hdl);
            return nullptr;
        }

        if (poll != nullptr) {
            hdl->PollHdl = poll;
        } else {
            FdPoll_Creat(&hdl->PollHdl, 5);
        }
        if (hdl->PollHdl == nullptr) {
            KBT_LOGE("FdPoll Creat Error");
            CreationCleanUp(hdl);
            return nullptr;
        }

        KBT_ASSERT(kr::timer::Config(reinterpret_cast<uintptr_t>(hdl->PollHdl)));

        if (kbt_Connect(&hdl->QueueHdl, KBT_ENDPOINT, &hdl->QueueFd) == 0) {
            KBT_LOGE("Connect Error");
            CreationCleanUp(hdl);
            return nullptr;
        }

        if (FdPoll_AddFd(hdl->PollHdl, hdl->QueueFd, FDPOLL_IN, BtLib_QueuePollCallback, hdl) ==
            0) {
            KBT_LOGE("FdPoll Add Queue Fd Error");
            CreationCleanUp(hdl);
            return nullptr;
        }
        kbt::Link_Attach(hdl, hdl->QueueHdl, hdl->QueueFd);

        // The link timers: the watch runs while the link is up, the reconnect
        // while it is down (Reconnect.cpp).
        hdl->LinkWatchTimerHdl =
            kr::timer::Creat(0, kbt::kLinkWatchMs, BtLib_LinkWatchTimerExpCb, hdl);
        hdl->ReconnectTimerHdl =
            kr::timer::Creat(0, kbt::kLinkTickMs, BtLib_ReconnectTimerExpCb, hdl);
        if (hdl->LinkWatchTimerHdl == nullptr || hdl->ReconnectTimerHdl == nullptr) {
            KBT_LOGE("Link Timer Creat Error");
            CreationCleanUp(hdl);
            return nullptr;
        }

        {
            kbt::Request req(hdl, kbt::msg::Id::CreatHdl);
            if (!req.Send(kbt::msg::CreatHdlReq{})) {
                KBT_LOGE("SendMsg Error");
                req.Release();
                CreationCleanUp(hdl);
                return nullptr;
            }
            kbt::Link_Announced(hdl);
        }
        KBT_ASSERT(kr::timer::Start(hdl->LinkWatchTimerHdl));

        KBT_LOGI("Creat Hdl Done,ExclusiveCtrl=%d,Cb=0x%x,Hdl=0x%x", exclusive,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(pp_Cb)), hdl->HdlWord);
        return hdl;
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
            ReleaseHandle(hdl);
            *Hdl = nullptr;
        }
        std::free(hdl);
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
