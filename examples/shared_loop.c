/*
 * One poll loop for the application and the library. The application
 * creates the poll instance, watches its own descriptor in it (here a pipe
 * that it writes to itself), and hands the instance to
 * kbt_CreatHdlWithPoll: the handle's callbacks then run inside the
 * application's FdPoll_Loop, on its thread, beside the application's own
 * callbacks. The instance belongs to the handle from then on; kbt_DelHdl
 * releases it. FdPoll_Stop, from any thread or a callback, ends the loop
 * (kbt_Loop on the handle runs the same loop).
 *
 * Usage: example-shared-loop
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kbt.h"
#include <kbt/fdpoll.h>

static FdPoll *poll_instance;
static int own_pipe[2] = {-1, -1};
static int got_name, got_own;

static void MaybeStop(void) {
    if (got_name && got_own) FdPoll_Stop(poll_instance);
}

static void OnGetDevName(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    printf("library callback: device name \"%s\" (result %d)\n", name, result);
    got_name = 1;
    MaybeStop();
}

static void OnOwnFd(int fd, uint32_t events, void *user) {
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    (void)events;
    (void)user;
    if (n <= 0) return;
    buf[n] = '\0';
    printf("application callback: %s\n", buf);
    got_own = 1;
    MaybeStop();
}

int main(void) {
    SysCallback cb;
    BtLibHdl *hdl;
    int loop_rc;

    setvbuf(stdout, NULL, _IOLBF, 0);
    if (pipe(own_pipe) != 0 || !FdPoll_Creat(&poll_instance, 8)) return 1;
    if (!FdPoll_AddFd(poll_instance, own_pipe[0], FDPOLL_IN, OnOwnFd, NULL)) return 1;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.GetDevNameCb = OnGetDevName;
    /* A handle without exclusive control may still ask for the name. */
    hdl = kbt_CreatHdlWithPoll(0, &cb, poll_instance);
    if (hdl == NULL) { /* the instance is released also on failure */
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    if (kbt_GetDevName(hdl, 1) != BT_OK || write(own_pipe[1], "own event", 9) != 9) {
        kbt_DelHdl(&hdl);
        return 1;
    }
    /* Runs until both callbacks have come and one of them stopped it. */
    loop_rc = FdPoll_Loop(poll_instance, 5000);
    FdPoll_DelFd(poll_instance, own_pipe[0]);
    kbt_DelHdl(&hdl); /* releases poll_instance too */
    close(own_pipe[0]);
    close(own_pipe[1]);
    printf("%s\n", loop_rc == 1 && got_name && got_own ? "loop stopped" : "failed");
    return loop_rc == 1 && got_name && got_own ? 0 : 1;
}
