/*
 * An SPP round trip. kbt_SppConnect has no answer slot of its own: the
 * channel's state arrives through SppStateCb (with kbt-simd: state 2 once
 * connected; a nonzero Value reports a failure). Then kbt_SppSend sends a
 * block (1 to 3072 bytes), SppSendCb answers it, and whatever the remote
 * side sends arrives through SppDataCb; kbt-simd's remote echoes it.
 *
 * Usage: example-spp-echo [TEXT]
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>

#include "example_radio.h"
#include "example_wait.h"
#include "kbt.h"

static volatile int connected, sent, echoed;
static int connect_failure;
static char echo[3072 + 1];

static void OnSppState(BtLibHdl *hdl, int value, int state) {
    (void)hdl;
    printf("SPP state %d (value %d)\n", state, value);
    if (value != 0) connect_failure = value;
    if (state == 2) connected = 1;
}

static void OnSppSend(BtLibHdl *hdl, int result, int value, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    printf("sent: result %d, %d bytes\n", result, value);
    sent = result == BT_OK;
}

static void OnSppData(BtLibHdl *hdl, const void *data, int len) {
    (void)hdl;
    if (len < 0) len = 0;
    if (len > (int)sizeof echo - 1) len = (int)sizeof echo - 1;
    memcpy(echo, data, (size_t)len); /* the data is the library's until this returns */
    echo[len] = '\0';
    printf("received %d bytes: %s\n", len, echo);
    echoed = 1;
}

int main(int argc, char **argv) {
    const char *text = argc > 1 ? argv[1] : "hello over SPP";
    SysCallback cb;
    BtLibHdl *hdl;
    int ok;

    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    ExampleRadioSlots(&cb);
    cb.SppStateCb = OnSppState;
    cb.SppSendCb = OnSppSend;
    cb.SppDataCb = OnSppData;
    hdl = kbt_CreatHdl(1, &cb);
    if (hdl == NULL) {
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    ok = ExampleOpenRadio(hdl) && kbt_SppConnect(hdl, "00:1A:7D:DA:71:13", 1) == BT_OK &&
         ExampleWaitFor(hdl, &connected, 5000) && connect_failure == 0 &&
         kbt_SppSend(hdl, text, (uint32_t)strlen(text), 2) == BT_OK &&
         ExampleWaitFor(hdl, &sent, 5000) && ExampleWaitFor(hdl, &echoed, 5000) &&
         strcmp(echo, text) == 0;
    printf("%s\n", ok ? "echo matches" : "failed");
    kbt_DelHdl(&hdl);
    return ok ? 0 : 1;
}
