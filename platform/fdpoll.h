/*
 * Poll loop service: waits on file descriptors and on the timers of
 * krtimer.h, and calls the registered callbacks on the thread that runs the
 * loop. Each poll instance is its own loop; there is no process-wide thread.
 *
 * Threads: FdPoll_AddFd, FdPoll_DelFd and FdPoll_Stop may be called from any
 * thread, also while another thread runs the loop. FdPoll_Loop and
 * FdPoll_OnceLoop run on one thread at a time per instance. FdPoll_Del must
 * not race with any other call on the instance. A callback that removes its
 * own or another descriptor is not called again for it, also within the
 * current turn.
 */
#ifndef FDPOLL_H
#define FDPOLL_H

#include <stdint.h>

#include "krp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event bits for FdPoll_AddFd. */
#define FDPOLL_IN 1u

typedef struct FdPoll FdPoll;

/* Called on the loop thread with the descriptor, the events that occurred
 * and the user pointer given to FdPoll_AddFd. */
typedef void (*FdPoll_Callback)(int fd, uint32_t events, void *user);

/* Creates a poll instance into *poll; max_fds is a sizing hint. *poll is
 * NULL on failure. Returns nonzero on success. */
KRP_API int FdPoll_Creat(FdPoll **poll, int max_fds);

/* Watches fd for the given events and calls cb whenever they occur
 * (level-triggered). Returns nonzero on success; 0 for a bad argument or a
 * descriptor already watched. */
KRP_API int FdPoll_AddFd(FdPoll *poll, int fd, uint32_t events, FdPoll_Callback cb, void *user);

/* Stops watching fd. Returns nonzero when it was watched. */
KRP_API int FdPoll_DelFd(FdPoll *poll, int fd);

/* Releases the instance and sets *poll to NULL. Timers still bound to it must
 * have been deleted first. Returns nonzero when an instance was released. */
KRP_API int FdPoll_Del(FdPoll **poll);

/* Runs turns until FdPoll_Stop is called, waiting at most max_wait_ms per
 * turn when nothing is due. Returns 1 when ended by FdPoll_Stop, 0 on a
 * failure of the underlying wait or a bad argument. */
KRP_API int FdPoll_Loop(FdPoll *poll, int max_wait_ms);

/* Runs one turn: waits at most timeout_ms (-1: no bound; 0: do not wait,
 * also shortened by the next timer due), then calls the callbacks of the
 * ready descriptors and of the expired timers. Returns nonzero on success,
 * also when nothing happened; 0 on failure. */
KRP_API int FdPoll_OnceLoop(FdPoll *poll, int timeout_ms);

/* Makes a running FdPoll_Loop return after its current turn, from any thread
 * (also from a callback). A Stop while no loop runs ends the next
 * FdPoll_Loop after its first turn. Returns nonzero on success. */
KRP_API int FdPoll_Stop(FdPoll *poll);

#ifdef __cplusplus
}
#endif

#endif /* FDPOLL_H */
