// Internal functions of the library core: the dispatcher, the open
// sequence's timer callbacks and serial port recovery.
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

// Registered on the queue descriptor; user is the receiving handle.
void BtLib_QueuePollCallback(int fd, uint32_t events, void *user);

// Timer callbacks of the power and reset sequence; user is the handle.
void BtLib_PowerPullDownTimerExpCb(kr::timer::Timer *timer, void *user);
void BtLib_RstPullDownTimerExpCb(kr::timer::Timer *timer, void *user);

// Ends brlinkd and has the serial driver reset the port that "TL.INI" names.
void BtLib_DealUartCurrentInjection(void);

#endif // KBT_BTLIB_H
