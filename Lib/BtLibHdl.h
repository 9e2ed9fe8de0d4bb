// The client handle record and the process-wide words shared by all handles.
#ifndef KBT_BTLIBHDL_H
#define KBT_BTLIBHDL_H

#include <atomic>
#include <cstdint>

#include "HdlLock.h"
#include "InFlight.h"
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
    // Set once the queue is connected, so clean-up knows QueueFd is real.
    bool QueueConnected;

    // The open sequence (BtLib_power.cpp): kbt_Open starts a new generation
    // and the step its timers expect next; a step of an older generation
    // does nothing, so only the newest call's open request goes out.
    uint32_t OpenSeq;
    uint32_t OpenStep;

    // The link to the service (BtLib_link.cpp). LinkUp is 1 while QueueHdl
    // is attached to a service that knows the handle, 0 from the loss on
    // until the handle is announced again; QueueHdl is NULL while down.
    std::atomic<int> LinkUp;
    std::atomic<uint32_t> Reconnects;
    // A send failed: the loop thread checks the link at its next look.
    std::atomic<bool> SendFailed;
    kr::timer::Timer *LinkWatchTimerHdl;
    kr::timer::Timer *ReconnectTimerHdl;
    uint32_t ReconnectBackoffMs; // loop thread only
    uint32_t ReconnectWaitMs;    // loop thread only: time since the last attempt
    // Loop thread only: QueueHdl is a queue that is still connecting (its
    // descriptor is watched, no sender uses it), and when the link last came
    // up (steady clock, ms), for the back-off.
    bool Connecting;
    uint64_t LinkUpAtMs;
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
