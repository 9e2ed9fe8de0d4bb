/*
 * kbt-example: the smallest complete client. It creates a handle against
 * the Bluetooth service on "ipc:///tmp/kbt_ipc", prints the library version,
 * asks the service for the local device name (a request that needs no
 * exclusive control), runs a few turns of the handle's poll loop to take
 * whatever the service answers, and deletes the handle again.
 *
 * Usage: kbt-example [turns]   (default 5 turns of up to 100 ms each)
 * Exit code: 0 on success, 1 when no handle could be created (no service
 * listening, for instance), 2 on a failed request or loop turn.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kbt.h"

static void OnBtState(BtLibHdl *Hdl, int Value, int BtState, uint32_t Zero) {
    (void)Hdl;
    (void)Zero;
    printf("kbt-example: radio state %d (value %d)\n", BtState, Value);
}

static void OnGetDevName(BtLibHdl *Hdl, const char *Name, int Result, uint32_t Ctx) {
    (void)Hdl;
    printf("kbt-example: device name \"%s\", result %d, ctx 0x%x\n", Name ? Name : "", Result,
           (unsigned)Ctx);
}

int main(int argc, char **argv) {
    int turns = 5;
    int status = 0;
    int i;
    SysCallback cb;
    BtLibHdl *hdl;
    BtRet ret;

    if (argc > 1) {
        char *end = NULL;
        long n = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n < 0 || n > 1000) {
            fprintf(stderr, "usage: %s [turns 0..1000]\n", argv[0]);
            return 2;
        }
        turns = (int)n;
    }

    /* Line by line, so that the lines keep their place among the library's
     * log records on standard error also when both go to one pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("kbt-example: libkbt %s\n", kbt_GetVerInfo());

    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.BtStateCb = OnBtState;
    cb.GetDevNameCb = OnGetDevName;

    hdl = kbt_CreatHdl(0, &cb);
    if (hdl == NULL) {
        fprintf(stderr, "kbt-example: no handle; is the service listening on "
                        "ipc:///tmp/kbt_ipc?\n");
        return 1;
    }
    printf("kbt-example: handle created, radio state %d\n", kbt_GetState(hdl));

    ret = kbt_GetDevName(hdl, 0x1234u);
    if (ret != BT_OK) {
        fprintf(stderr, "kbt-example: kbt_GetDevName failed with %d\n", ret);
        status = 2;
    }

    for (i = 0; i < turns && status == 0; i++) {
        ret = kbt_OnceLoop(hdl, 100);
        if (ret != BT_OK) {
            fprintf(stderr, "kbt-example: loop turn %d failed with %d\n", i, ret);
            status = 2;
        }
    }
    printf("kbt-example: ran %d loop turns\n", i);

    ret = kbt_DelHdl(&hdl);
    if (ret != BT_OK || hdl != NULL) {
        fprintf(stderr, "kbt-example: kbt_DelHdl failed with %d\n", ret);
        status = 2;
    } else {
        printf("kbt-example: handle deleted\n");
    }
    return status;
}
