/*
 * Radio on and off. kbt_Open drives the module's power and reset lines
 * through PortCtrlCb: power down at once (on this thread, inside kbt_Open),
 * power up 50 ms later, a reset pulse, reset up 50 ms after that, and then
 * the open request goes to the service. The lines are the application's:
 * here they are only printed. kbt_Close lowers the power line when the
 * service answers.
 *
 * Usage: example-radio [POWER_PORT RESET_PORT]   (default 7 8)
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_wait.h"
#include "kbt.h"

static volatile int opened, closed, state_known;
static int open_result = -1, close_result = -1;

/* Called inside kbt_Open with the handle's lock held: no kbt_ call on this
 * handle here, only the line change itself. */
static void OnPortCtrl(BtLibHdl *hdl, int port, int level, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    printf("line %d -> %s\n", port, level == BT_LEVEL_HIGH ? "high" : "low");
}

static void OnOpenBt(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    open_result = result;
    opened = 1;
}

static void OnCloseBt(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    close_result = result;
    closed = 1;
}

static void OnBtState(BtLibHdl *hdl, int value, int state, uint32_t zero) {
    (void)hdl;
    (void)zero;
    printf("radio state %d (value %d)\n", state, value);
    state_known = 1;
}

int main(int argc, char **argv) {
    const int power = argc > 2 ? atoi(argv[1]) : 7;
    const int reset = argc > 2 ? atoi(argv[2]) : 8;
    SysCallback cb;
    BtLibHdl *hdl;
    char ver1[256], ver2[256];
    int ok;

    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.PortCtrlCb = OnPortCtrl;
    cb.OpenBtCb = OnOpenBt;
    cb.CloseBtCb = OnCloseBt;
    cb.BtStateCb = OnBtState;
    hdl = kbt_CreatHdl(1, &cb); /* exclusive control: kbt_Open needs it */
    if (hdl == NULL) {
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    /* Addr 0x345678: the address file gets 0A:5C:21:34:56:78. */
    ok = kbt_Open(hdl, power, reset, 0, 0, 0x345678, 1) == BT_OK &&
         ExampleWaitFor(hdl, &opened, 5000) && open_result == BT_OK &&
         ExampleWaitFor(hdl, &state_known, 5000);
    if (ok && kbt_GetBtVerInfo(hdl, ver1, sizeof ver1, ver2, sizeof ver2) == BT_OK)
        printf("radio open, state %d, versions \"%s\" \"%s\"\n", kbt_GetState(hdl), ver1, ver2);
    ok = ok && kbt_Close(hdl, 2) == BT_OK && ExampleWaitFor(hdl, &closed, 5000) &&
         close_result == BT_OK;
    printf("%s\n", ok ? "radio closed" : "failed");
    kbt_DelHdl(&hdl);
    return ok ? 0 : 1;
}
