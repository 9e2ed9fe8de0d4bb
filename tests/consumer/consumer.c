/* An application written from docs/ and the installed headers only. With
 * --talk it asks the service (kbt-simd in the check) for the device name. */
#include <stdio.h>
#include <string.h>

#include <fdpoll.h>
#include <kbt.h>

static int g_answered = 0;

static void OnName(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    (void)hdl;
    printf("device name \"%s\", result %d, ctx 0x%x\n", name, result, (unsigned)ctx);
    g_answered = result == BT_OK && ctx == 0x77;
}

int main(int argc, char **argv) {
    SysCallback cb;
    FdPoll *poll = NULL;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    printf("libkbt %s\n", kbt_GetVerInfo());
    if (strcmp(kbt_GetVerInfo(), "0.0.17") != 0) return 1;
    if (argc < 2 || strcmp(argv[1], "--talk") != 0) {
        /* The platform library links too: a poll instance an application
         * could share with a handle. No handle is made, no endpoint touched. */
        if (!FdPoll_Creat(&poll, 5)) return 1;
        FdPoll_Del(&poll);
        return 0;
    }
    cb.GetDevNameCb = OnName;
    BtLibHdl *hdl = kbt_CreatHdl(0, &cb);
    if (hdl == NULL) return 2;
    if (kbt_GetDevName(hdl, 0x77) != BT_OK) return 3;
    for (int turn = 0; turn < 150 && !g_answered; ++turn) kbt_OnceLoop(hdl, 20);
    kbt_DelHdl(&hdl);
    return g_answered ? 0 : 4;
}
