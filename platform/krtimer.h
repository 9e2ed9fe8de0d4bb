/*
 * Timer service: one-shot millisecond timers whose expiry runs on the thread
 * that runs the poll loop they are bound to (fdpoll.h). Deadlines are taken
 * from the monotonic clock; a timer never expires before its interval has
 * passed, and only while its loop runs.
 *
 * Binding: Config binds the calling thread to a poll instance; Creat on that
 * thread makes timers of that instance. The binding is per thread so that
 * handles on different poll instances, created on different threads, never
 * get each other's timers. CreatOn names the instance itself and leaves
 * every thread's binding alone (the library makes its timers so, and an
 * application's own binding is never changed by it).
 *
 * Threads: Start, Stop and Del may be called from any thread. Del must not
 * race with the expiry of the same timer on the loop thread.
 */
#ifndef KRTIMER_H
#define KRTIMER_H

#include <stdint.h>

#include "krp_api.h"

namespace kr {
namespace timer {

struct Timer;

/* Called once per expiry on the loop thread, with the timer and the user
 * pointer given to Creat. The callback may Start, Stop or Del its timer. */
typedef void (*Callback)(Timer *timer, void *user);

/* Binds the calling thread's timer creation to the poll instance whose
 * address is poll (0 unbinds). Returns nonzero on success. */
KRP_API int Config(uintptr_t poll);

/* Creates a stopped timer of interval_ms on the calling thread's bound poll
 * instance. flags is 0 (one-shot). Returns NULL when no poll is bound or on
 * failure. */
KRP_API Timer *Creat(uint8_t flags, uint32_t interval_ms, Callback cb, void *user);

/* Creates a stopped timer of interval_ms on the poll instance whose address
 * is poll, whatever the calling thread is bound to; the binding is neither
 * read nor changed. Same flags and results as Creat; NULL when poll is no
 * live poll instance. */
KRP_API Timer *CreatOn(uintptr_t poll, uint8_t flags, uint32_t interval_ms, Callback cb,
                       void *user);

/* Arms the timer to expire interval_ms from now; a running timer is re-armed.
 * Returns nonzero when armed. */
KRP_API int Start(Timer *timer);

/* Disarms the timer; it does not expire until started again. Returns nonzero
 * on success. */
KRP_API int Stop(Timer *timer);

/* Disarms and releases the timer and sets *timer to NULL. Returns nonzero
 * when a timer was released. */
KRP_API int Del(Timer **timer);

} // namespace timer
} // namespace kr

#endif /* KRTIMER_H */
