// Answer deadlines (kbt_SetAnswerTimeout): a request entered with a
// deadline that has not been answered by then gets its slot once with
// BT_ERR_FAIL and its Ctx, from the deadline timer on the loop thread, and
// an answer that comes later is dropped.
#ifndef KBT_DEADLINE_H
#define KBT_DEADLINE_H

#include <cstdint>

#include "krtimer.h"

struct BtLibHdl;

namespace kbt {

// The deadline timer's tick: a failure comes at most this long after its
// deadline while the loop runs. The timer runs only while a request with a
// deadline is in flight.
constexpr uint32_t kDeadlineTickMs = 20;

// The deadline for a request entered now (0: none).
uint32_t Deadline_For(BtLibHdl *hdl);
// A request with a deadline was entered: the timer runs (any thread).
void Deadline_Arm(BtLibHdl *hdl);
// Whether an answer that matched no request in flight is dropped; writes
// its record then (loop thread).
bool Deadline_DropsLate(BtLibHdl *hdl, uint32_t id, uint32_t ctx);

} // namespace kbt

void BtLib_DeadlineTimerExpCb(kr::timer::Timer *timer, void *user);

#endif // KBT_DEADLINE_H
