// The client handle record and the process-wide words shared by all handles.
#ifndef KBT_BTLIBHDL_H
#define KBT_BTLIBHDL_H

#include <atomic>
#include <cstdint>

#include "BtLib.h"
#include "HdlLock.h"
#include "InFlight.h"
#include "Link.h"
#include "fdpoll.h"
#include "kbt.h"
#include "krtimer.h"
#include "pipeq.h"

#define KBT_VERSION "0.0.17"
#define KBT_ENDPOINT "ipc:///tmp/kbt_ipc"
#define KBT_VERINFO_LEN 256

struct BtLibHdl {
    uint8_t ExclusiveCtrl;
    SysCallback Callbacks;
    FdPoll *PollHdl;
    PipeQ *QueueHdl;
    int32_t QueueFd;
    // The version strings of the last BtStateInd, under VerLock (which no
    // sender holds: the dispatcher and kbt_GetBtVerInfo copy under it only).
    char BtVerInfo1[KBT_VERINFO_LEN];
    char BtVerInfo2[KBT_VERINFO_LEN];
    kbt::HdlLockWord VerLock;
    // Written by kbt_Open under HdlLock, read by the close answer on the
    // loop thread without it.
    std::atomic<int32_t> PowerPort;
    int32_t RstPort;
    uint32_t OpenReserved1;
    uint32_t OpenReserved2;
    // The cached state words: stored by the dispatcher and read by the
    // queries without any lock.
    std::atomic<int32_t> BtState;
    std::atomic<int32_t> SppState;
    std::atomic<int32_t> FtpState;
    // Held for the open sequence's words only (kbt_Open and its timers);
    // no request holds it while its frame waits for room.
    kbt::HdlLockWord HdlLock;
    kr::timer::Timer *PowerTimerHdl;
    kr::timer::Timer *RstTimerHdl;
    uint32_t OpenCtx;
    // The 32-bit word that stands for this handle in messages (see HdlRegistry.h).
    uint32_t HdlWord;
    // QueueFd is on the poll instance (Link.h).
    bool QueueWatched;

    // The open sequence (BtLib_open.cpp): kbt_Open starts a new generation
    // and the step its timers expect next; a step of an older generation
    // does nothing, so only the newest call's open request goes out.
    uint32_t OpenSeq;
    uint32_t OpenStep;

    // The link to the service: its state and transitions are Link.h's, the
    // loss and the reconnect Reconnect.cpp's. QueueHdl is NULL while the
    // state is Lost, and once a handle is torn down. LinkLock is held only
    // to read or change the state, QueueHdl and the in-flight table together
    // (never across a send): a sender takes the queue and enters its request
    // in one step, and the loss takes the queue away and every entry in one
    // step.
    std::atomic<kbt::LinkState> Link;
    kbt::HdlLockWord LinkLock;
    // Requests between taking the queue and the end of their send. A queue
    // taken away by a loss is deleted once none is left (RetiredQueue, loop
    // thread only), so that the loop thread never waits for a sender.
    std::atomic<int> Senders;
    PipeQ *RetiredQueue;
    std::atomic<uint32_t> Reconnects;
    // A send failed: the loop thread checks the link at its next look.
    std::atomic<bool> SendFailed;
    kr::timer::Timer *LinkWatchTimerHdl;
    kr::timer::Timer *ReconnectTimerHdl;
    uint32_t ReconnectBackoffMs; // loop thread only
    uint32_t ReconnectWaitMs;    // loop thread only: time since the last attempt
    // Loop thread only: the Joining queue of a reconnect is still connecting
    // (Reconnect.cpp steps it), and when the link last came up (steady
    // clock, ms), for the back-off.
    bool Connecting;
    uint64_t LinkUpAtMs;
    kbt::InFlightTable InFlight; // entered under LinkLock

    // The application's pointer (kbt_SetUserPtr); never read through.
    std::atomic<void *> UserPtr;

    // The link callback and its pointer (kbt_SetLinkCb), under LinkLock.
    LinkCb_t LinkCb;
    void *LinkCbUser;
    // Loop thread only: made by kbt_CreatHdlWaiting and not yet up (its
    // first connection is no comeback); a loss whose link-down call waits
    // until the sends still under way at the loss are done.
    bool NeverUp;
    bool DownOwed;

    // The answer deadline (kbt_SetAnswerTimeout; 0: none), and whether
    // answers to no request in flight are dropped (once a deadline was set).
    std::atomic<uint32_t> AnswerTimeoutMs;
    std::atomic<bool> DropUnmatched;
    // Ticks while requests with a deadline are in flight (Deadline.cpp).
    kr::timer::Timer *DeadlineTimerHdl;
    std::atomic<bool> DeadlineArmed;

    // Threads inside kbt_Loop or kbt_OnceLoop, and the deletion that waits
    // for them to leave.
    std::atomic<int> LoopRuns;
    std::atomic<bool> Deleting;

    // The receive buffer of the queue's callback (BtLib.cpp), on the loop
    // thread only (a poll instance runs one turn at a time). The bytes beyond
    // the first RxDirty are zero, which creation's clearing of the record
    // makes so and every frame keeps so, so no turn clears it again.
    alignas(8) unsigned char RxBuf[KBT_RX_BUF];
    uint32_t RxDirty;
};

namespace kbt {
// The step of the open sequence that the handle expects next (OpenStep).
constexpr uint32_t kOpenStepNone = 0;
constexpr uint32_t kOpenStepPower = 1;
constexpr uint32_t kOpenStepReset = 2;

// Process-wide open mode from message 4; read by requests on any thread.
extern std::atomic<int32_t> OpenModeFlag;
} // namespace kbt

#endif // KBT_BTLIBHDL_H
