/*
 * The loop helper that the examples share (example_radio.h holds the radio's
 * slots and open): run the handle's poll loop until a flag that a callback
 * sets becomes true, for at most a given time.
 * Callbacks run only inside these loop turns, on this thread.
 */
#ifndef EXAMPLE_WAIT_H
#define EXAMPLE_WAIT_H

#include <time.h>

#include "kbt.h"

static inline long ExampleNowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Returns 1 once *flag is nonzero, 0 when ms milliseconds passed first or a
 * loop turn failed. */
static inline int ExampleWaitFor(BtLibHdl *hdl, const volatile int *flag, long ms) {
    const long deadline = ExampleNowMs() + ms;
    while (!*flag) {
        const long left = deadline - ExampleNowMs();
        if (left <= 0) return 0;
        if (kbt_OnceLoop(hdl, left < 100 ? (int)left : 100) != BT_OK) return 0;
    }
    return 1;
}

#endif /* EXAMPLE_WAIT_H */
