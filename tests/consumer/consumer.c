/* An application written from docs/ and the installed headers only: kbt.h,
 * which brings the poll service <kbt/fdpoll.h>. With --talk it shares a poll
 * instance of its own with a handle, asks the service (kbt-simd in the check)
 * for the device name and runs kbt_Loop until the answer's callback stops
 * the loop with FdPoll_Stop; a timer descriptor on the same poll instance
 * stops it after 10 s should no answer come. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <kbt.h>

static FdPoll *g_poll = NULL;
static int g_answered = 0;
static int g_timed_out = 0;

static void OnName(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    (void)hdl;
    printf("device name \"%s\", result %d, ctx 0x%x\n", name, result, (unsigned)ctx);
    g_answered = result == BT_OK && ctx == 0x77;
    FdPoll_Stop(g_poll);
}

static void OnDeadline(int fd, uint32_t events, void *user) {
    uint64_t expirations;
    (void)events;
    (void)user;
    if (read(fd, &expirations, sizeof expirations) < 0) return;
    g_timed_out = 1;
    FdPoll_Stop(g_poll);
}

int main(int argc, char **argv) {
    SysCallback cb;
    struct itimerspec deadline;
    BtLibHdl *hdl;
    int tfd, loop;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    printf("libkbt %s\n", kbt_GetVerInfo());
    if (strcmp(kbt_GetVerInfo(), "0.0.17") != 0) return 1;
    if (!FdPoll_Creat(&g_poll, 5)) return 1;
    if (argc < 2 || strcmp(argv[1], "--talk") != 0) {
        /* The platform library links too; no handle, no endpoint touched. */
        FdPoll_Del(&g_poll);
        return 0;
    }
    tfd = timerfd_create(CLOCK_MONOTONIC, 0);
    memset(&deadline, 0, sizeof deadline);
    deadline.it_value.tv_sec = 10;
    if (tfd < 0 || timerfd_settime(tfd, 0, &deadline, NULL) != 0 ||
        !FdPoll_AddFd(g_poll, tfd, FDPOLL_IN, OnDeadline, NULL))
        return 2;
    cb.GetDevNameCb = OnName;
    /* The handle takes the poll instance over and releases it with itself. */
    hdl = kbt_CreatHdlWithPoll(0, &cb, g_poll);
    if (hdl == NULL) return 2;
    if (kbt_GetDevName(hdl, 0x77) != BT_OK) return 3;
    loop = kbt_Loop(hdl);
    FdPoll_DelFd(g_poll, tfd);
    close(tfd);
    kbt_DelHdl(&hdl);
    if (g_timed_out) fprintf(stderr, "consumer: no answer within 10 s\n");
    return loop == 1 && g_answered ? 0 : 4;
}
