// The client handle record and the process-wide words shared by all handles.
#ifndef KBT_BTLIBHDL_H
#define KBT_BTLIBHDL_H

#include <atomic>
#include <cstdint>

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
    char BtVerInfo1[KBT_VERINFO_LEN];
    char BtVerInfo2[KBT_VERINFO_LEN];
    int32_t PowerPort;
    int32_t RstPort;
    uint32_t OpenReserved1;
    uint32_t OpenReserved2;
    int32_t BtState;
    int32_t SppState;
    int32_t FtpState;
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
    // state is Lost, and once a handle is torn down.
    std::atomic<kbt::LinkState> Link;
    std::atomic<uint32_t> Reconnects;
    // A send failed: the loop thread checks the link at its next look.
    std::atomic<bool> SendFailed;
    kr::timer::Timer *LinkWatchTimerHdl;
    kr::timer::Timer *ReconnectTimerHdl;
    uint32_t ReconnectBackoffMs; // loop thread only
    uint32_t ReconnectWaitMs;    // loop thread only: time since the last attempt
    kbt::InFlightTable InFlight; // under HdlLock

    // Threads inside kbt_Loop or kbt_OnceLoop, and the deletion that waits
    // for them to leave.
    std::atomic<int> LoopRuns;
    std::atomic<bool> Deleting;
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
