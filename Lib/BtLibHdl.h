// The client handle record and the process-wide words shared by all handles.
#ifndef KBT_BTLIBHDL_H
#define KBT_BTLIBHDL_H

#include <atomic>
#include <cstdint>

#include "HdlLock.h"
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
};

namespace kbt {
// Process-wide open mode from message 4; read by requests on any thread.
extern std::atomic<int32_t> OpenModeFlag;
} // namespace kbt

#endif // KBT_BTLIBHDL_H
