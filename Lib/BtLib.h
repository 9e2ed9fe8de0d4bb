// Internal functions of the library core: the dispatcher, the open
// sequence's timer callbacks and serial port recovery.
#ifndef KBT_BTLIB_H
#define KBT_BTLIB_H

#include <cstdint>

#include "krtimer.h"

// Registered on the queue descriptor; user is the receiving handle.
void BtLib_QueuePollCallback(int fd, uint32_t events, void *user);

// Timer callbacks of the power and reset sequence; user is the handle.
void BtLib_PowerPullDownTimerExpCb(kr::timer::Timer *timer, void *user);
void BtLib_RstPullDownTimerExpCb(kr::timer::Timer *timer, void *user);

// Ends brlinkd and has the serial driver reset the port that "TL.INI" names.
void BtLib_DealUartCurrentInjection(void);

#endif // KBT_BTLIB_H
