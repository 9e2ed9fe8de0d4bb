// Internal functions of the library core: the dispatcher (BtLib.cpp), the
// open sequence's timer callbacks (BtLib_open.cpp), the link to the service
// (Reconnect.cpp) and serial port recovery (BtLib_uart.cpp).
#ifndef KBT_BTLIB_H
#define KBT_BTLIB_H

#include <cstdint>

#include "krtimer.h"

// The receive buffer: one frame of at most 4096 bytes and zero bytes behind
// it, so that a string or block that runs to the end of a full frame is
// still followed by a terminator.
#define KBT_RX_BUF (4096u + 4u)

// Handles one received frame on the receiving handle. buf holds KBT_RX_BUF
// bytes, all zero beyond len, so fields beyond a short frame read as zeros.
struct BtLibHdl;
void BtLib_DispatchFrame(BtLibHdl *hdl, const unsigned char *buf, uint32_t len);

// Registered on the queue descriptor; user is the receiving handle. One call
// dispatches frames in batches of kFramesPerTurn. After a batch it goes on
// only while the call has run for less than kTurnSliceNs, and otherwise
// leaves the rest waiting: the descriptor stays readable, so the next turn
// takes them, after the timers and the other descriptors of this one had
// their turn. Slow callbacks end a turn after one batch; cheap
// answers arriving in a burst are dispatched in one turn instead of paying a
// poll per batch. A turn so runs for at most one batch of callbacks beyond the
// slice, which is small beside the 50 ms steps of the timers.
void BtLib_QueuePollCallback(int fd, uint32_t events, void *user);
namespace kbt {
constexpr int kFramesPerTurn = 32;
constexpr uint64_t kTurnSliceNs = 100000; // 100 us
} // namespace kbt

namespace kbt {
struct InFlightEntry;
// Calls the answer slot of each request that a lost link took out of the
// in-flight table (InFlight_TakeAll) with BT_ERR_FAIL and its Ctx, through
// the dispatcher's own switch, on the loop thread, without the handle's
// lock. An exception out of a slot is recorded and the remaining entries
// still get theirs.
void InFlight_FailAll(BtLibHdl *hdl, const InFlightEntry *entries, uint32_t n);
} // namespace kbt

// Timer callbacks of the power and reset sequence; user is the handle.
void BtLib_PowerPullDownTimerExpCb(kr::timer::Timer *timer, void *user);
void BtLib_RstPullDownTimerExpCb(kr::timer::Timer *timer, void *user);

// The link to the service (Reconnect.cpp), all on the loop thread. The two
// link timers tick every kLinkTickMs: the watch timer while the link is up
// (it looks for a loss the queue did not signal), the reconnect timer while
// it is down (an attempt when the back-off has passed).
namespace kbt {
constexpr uint32_t kLinkTickMs = 50;
constexpr uint32_t kLinkWatchMs = 100;
} // namespace kbt
// True when the queue tells that its service is gone (PipeQ_IsConnected), or,
// on a platform queue without that operation, when a send failed.
bool BtLib_LinkSeemsLost(BtLibHdl *hdl);
// Drops the queue, resets the cached state, fails every request in flight
// and starts the reconnect timer. Does nothing while the link is down.
void BtLib_LinkLost(BtLibHdl *hdl);
// Deletes the queue that a loss took away once no sender uses it any more;
// true when none is left.
bool BtLib_ReapRetiredQueue(BtLibHdl *hdl);
void BtLib_LinkWatchTimerExpCb(kr::timer::Timer *timer, void *user);
void BtLib_ReconnectTimerExpCb(kr::timer::Timer *timer, void *user);

// Calls the handle's link callback, if any, with the new state (loop
// thread).
void BtLib_NotifyLink(BtLibHdl *hdl, int up);

// Ends brlinkd and has the serial driver reset the port that "TL.INI" names.
void BtLib_DealUartCurrentInjection(void);

#endif // KBT_BTLIB_H
