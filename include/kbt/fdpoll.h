/**
 * @file kbt/fdpoll.h
 * @brief The poll loop service of the platform, as kbt.h includes it.
 *
 * A poll instance waits on file descriptors and on the platform's timers, and
 * calls the registered callbacks on the thread that runs the loop. Each poll
 * instance is its own loop; there is no process-wide thread. An application
 * uses it to share one loop with a libkbt handle (kbt_CreatHdlWithPoll) or to
 * end kbt_Loop with FdPoll_Stop.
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

/** @brief Event bit for FdPoll_AddFd: the descriptor is readable. */
#define FDPOLL_IN 1u

/** @brief A poll instance. Opaque: pass the pointer that FdPoll_Creat gave. */
typedef struct FdPoll FdPoll;

/**
 * @brief A descriptor's callback, called on the loop thread.
 * @param fd the descriptor.
 * @param events the events that occurred (FDPOLL_IN).
 * @param user the user pointer given to FdPoll_AddFd.
 */
typedef void (*FdPoll_Callback)(int fd, uint32_t events, void *user);

/**
 * @brief Creates a poll instance.
 * @param poll receives the instance; NULL on failure.
 * @param max_fds a sizing hint: the number of descriptors expected.
 * @return nonzero on success, 0 on failure.
 */
KRP_API int FdPoll_Creat(FdPoll **poll, int max_fds);

/**
 * @brief Watches a descriptor (level-triggered).
 * @param poll the instance.
 * @param fd the descriptor to watch.
 * @param events the events to wait for (FDPOLL_IN).
 * @param cb called whenever the events occur.
 * @param user passed to cb.
 * @return nonzero on success; 0 for a bad argument or a descriptor already
 *         watched.
 */
KRP_API int FdPoll_AddFd(FdPoll *poll, int fd, uint32_t events, FdPoll_Callback cb, void *user);

/**
 * @brief Stops watching a descriptor.
 * @param poll the instance.
 * @param fd the descriptor.
 * @return nonzero when it was watched, else 0.
 */
KRP_API int FdPoll_DelFd(FdPoll *poll, int fd);

/**
 * @brief Releases an instance.
 *
 * Timers still bound to it must have been deleted first.
 * @param poll the address of the instance; set to NULL.
 * @return nonzero when an instance was released, else 0.
 */
KRP_API int FdPoll_Del(FdPoll **poll);

/**
 * @brief Runs turns until FdPoll_Stop is called.
 * @param poll the instance.
 * @param max_wait_ms the longest wait of a turn in milliseconds when nothing
 *        is due.
 * @return 1 when ended by FdPoll_Stop; 0 on a failure of the underlying wait
 *         or a bad argument.
 */
KRP_API int FdPoll_Loop(FdPoll *poll, int max_wait_ms);

/**
 * @brief Runs one turn.
 *
 * Waits at most timeout_ms, shortened by the next timer due, then calls the
 * callbacks of the ready descriptors and of the expired timers.
 * @param poll the instance.
 * @param timeout_ms the longest wait in milliseconds (-1: no bound; 0: do not
 *        wait).
 * @return nonzero on success, also when nothing happened; 0 on failure.
 */
KRP_API int FdPoll_OnceLoop(FdPoll *poll, int timeout_ms);

/**
 * @brief Makes a running FdPoll_Loop return after its current turn.
 *
 * May be called from any thread, also from a callback. A stop while no loop
 * runs ends the next FdPoll_Loop after its first turn.
 * @param poll the instance.
 * @return nonzero on success, 0 for a bad argument.
 */
KRP_API int FdPoll_Stop(FdPoll *poll);

#ifdef __cplusplus
}
#endif

#endif /* FDPOLL_H */
