/*
 * The local device name and the scan mode: each set is answered through its
 * slot with a Result, each get with the value. Sets need a handle with
 * exclusive control; gets do not. While the service's open mode is nonzero
 * the scan-mode functions return BT_OK at once and send nothing (no answer
 * follows), so a careful application bounds its wait.
 *
 * Usage: example-settings [NAME [MODE]]   (default "example terminal" 2)
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_wait.h"
#include "kbt.h"

static int answers;
static int last_result = -1;

static void OnResult(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    printf("answer to request %u: result %d\n", (unsigned)ctx, result);
    last_result = result;
    answers++;
}

static void OnGetDevName(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    /* name points into the library's buffer: copy it to keep it. */
    printf("device name \"%s\" (result %d)\n", name, result);
    last_result = result;
    answers++;
}

static void OnGetScanMode(BtLibHdl *hdl, int result, int mode, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    printf("scan mode %d (result %d)\n", mode, result);
    last_result = result;
    answers++;
}

/* Waits for the next answer and tells whether it was BT_OK. */
static int Answered(BtLibHdl *hdl) {
    const int before = answers;
    const long deadline = ExampleNowMs() + 5000;
    while (answers == before && ExampleNowMs() < deadline)
        if (kbt_OnceLoop(hdl, 100) != BT_OK) return 0;
    return answers != before && last_result == BT_OK;
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "example terminal";
    const int mode = argc > 2 ? atoi(argv[2]) : 2;
    SysCallback cb;
    BtLibHdl *hdl;
    int ok;

    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.SetDevNameCb = OnResult;
    cb.SetScanModeCb = OnResult;
    cb.GetDevNameCb = OnGetDevName;
    cb.GetScanModeCb = OnGetScanMode;
    hdl = kbt_CreatHdl(1, &cb);
    if (hdl == NULL) {
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    /* Names are 1 to 127 bytes; anything else is BT_ERR_PARAM at once. */
    ok = kbt_SetDevName(hdl, name, 1) == BT_OK && Answered(hdl) &&
         kbt_GetDevName(hdl, 2) == BT_OK && Answered(hdl) &&
         kbt_SetScanMode(hdl, mode, 3) == BT_OK && Answered(hdl) &&
         kbt_GetScanMode(hdl, 4) == BT_OK && Answered(hdl);
    printf("%s\n", ok ? "settings done" : "failed");
    kbt_DelHdl(&hdl);
    return ok ? 0 : 1;
}
