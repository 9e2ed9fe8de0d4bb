/*
 * Pushing a file with progress. The share directory comes from
 * local_share_path= in TL.INI; without one there is nowhere to stage, and
 * this example says so before it pushes. kbt_FtpOpen opens a transfer
 * session; kbt_FtpPutData stages the bytes as a file in the share directory
 * under the UTF-8 form of the remote file name (read as GBK: here the bytes
 * C4 E3 BA C3 are the name written as U+4F60 U+597D) and asks for the push.
 * FtpStateCb reports the progress (with kbt-simd: state 2 with the
 * percentage, then state 1 with 100), FtpPushCb the outcome.
 *
 * Usage: example-file-push
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>

#include "example_radio.h"
#include "example_wait.h"
#include "kbt.h"

static volatile int session_open, pushed;
static int open_result = -1, push_result = -1;

static void OnFtpOpen(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    open_result = result;
    session_open = 1;
}

static void OnFtpState(BtLibHdl *hdl, int value, int state) {
    (void)hdl;
    if (state == 2)
        printf("pushing: %d%%\n", value);
    else
        printf("transfer state %d (value %d)\n", state, value);
}

static void OnFtpPush(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    (void)ctx;
    push_result = result;
    pushed = 1;
}

int main(void) {
    /* "/remote/" and the GBK bytes of the name, then ".txt". */
    static const char remote[] = "/remote/\xc4\xe3\xba\xc3.txt";
    static const char data[] = "greetings from the terminal\n";
    char staged[512];
    SysCallback cb;
    BtLibHdl *hdl;
    int ok;

    setvbuf(stdout, NULL, _IOLBF, 0);
    /* The local path of a remote name: the share directory and the file
     * name. Without a share directory it is the bare name. */
    if (kbt_FtpGetLocalPathName(remote, staged, sizeof staged) == NULL ||
        strchr(staged, '/') == NULL) {
        fprintf(stderr, "no share directory: set local_share_path=/dir/ in TL.INI\n");
        return 1;
    }
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    ExampleRadioSlots(&cb);
    cb.FtpOpenCb = OnFtpOpen;
    cb.FtpStateCb = OnFtpState;
    cb.FtpPushCb = OnFtpPush;
    hdl = kbt_CreatHdl(1, &cb);
    if (hdl == NULL) {
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    ok = ExampleOpenRadio(hdl) && kbt_FtpOpen(hdl, "OPP", 1) == BT_OK &&
         ExampleWaitFor(hdl, &session_open, 5000) && open_result == BT_OK &&
         kbt_FtpPutData(hdl, remote, data, (uint32_t)strlen(data), 2) == BT_OK &&
         ExampleWaitFor(hdl, &pushed, 10000) && push_result == BT_OK;
    printf("%s\n", ok ? "pushed" : "failed");
    kbt_DelHdl(&hdl);
    return ok ? 0 : 1;
}
