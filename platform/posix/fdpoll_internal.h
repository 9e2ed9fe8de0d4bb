// Internal interface between the poll loop (fdpoll_epoll.cpp) and the timer
// service (krtimer.cpp). Not installed and not exported.
//
// Each poll instance owns a TimerQueue that its timers share by reference
// count. The queue outlives the instance when timers are still alive at
// FdPoll_Del: the instance detaches it (marks it released and disarms every
// timer), so a later Start, Stop or Del on such a timer touches only the
// queue, never the freed instance.
#ifndef KRP_FDPOLL_INTERNAL_H
#define KRP_FDPOLL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fdpoll.h"
#include "krtimer.h"

namespace krp {

// The monotonic clock in nanoseconds.
int64_t MonoNowNs();

struct TimerQueue {
    std::mutex mu;     // guards every field below and the heap fields of the timers
    bool alive = true; // false once the poll instance was released
    int wake_fd = -1;  // the instance's eventfd; -1 once released
    const FdPoll *owner = nullptr;
    std::vector<kr::timer::Timer *> heap; // armed timers, min-heap by (deadline, seq)
    uint64_t next_seq = 1;                // start order, breaks ties of equal deadlines
};

// The timer queue of the live poll instance at address poll, or an empty
// pointer when no such instance exists.
std::shared_ptr<TimerQueue> TimerQueueOf(uintptr_t poll);

// The poll instance whose turn runs on the calling thread, or NULL.
const FdPoll *RunningPoll();

// True while some thread runs a turn of poll.
bool InTurn(const FdPoll *poll);

// Wakes a turn that may be waiting so that it recomputes its timeout.
// Called with q.mu held; does nothing when no turn runs (the next one reads
// the new deadline anyway), on the loop thread itself, or after release.
void WakeLocked(TimerQueue &q);

// Deadline of the earliest armed timer in nanoseconds, or -1 when none.
int64_t TimersNextDeadline(TimerQueue &q);

// Runs, on the loop thread, the callbacks of the timers whose deadline is at
// or before now_ns, earliest first and equal deadlines in start order. A
// timer armed while this runs waits for the next turn, so a callback that
// restarts its own timer cannot keep the turn from ending.
void TimersRunDue(TimerQueue &q, int64_t now_ns);

// Disarms every timer and marks the queue released (FdPoll_Del).
void TimersDetach(TimerQueue &q);

} // namespace krp

#endif // KRP_FDPOLL_INTERNAL_H
