/*
 * Pairing with confirmation. kbt_ActivePair asks the service to pair with a
 * remote device; the service reports progress through PairStatusCb and
 * shows what is to be confirmed through PairInfoCb (two blocks: with
 * kbt-simd the remote device's address and a six-digit passkey). The
 * application answers with kbt_PairConfirm (here Answer 1, accept), then
 * lists the pairing records: a text with one record per line.
 *
 * The meanings of Flag, Answer, the status values and the blocks belong to
 * the service; the values here are kbt-simd's (status 1 waiting for
 * confirmation, 2 paired, 3 refused).
 *
 * Usage: example-pairing [DEVICE]   (default 00:1A:7D:DA:71:13)
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>

#include "example_radio.h"
#include "example_wait.h"
#include "kbt.h"

static volatile int asked, paired, listed;
static char to_confirm[128];

static void OnPairInfo(BtLibHdl *hdl, const void *block1, const void *block2) {
    (void)hdl;
    /* The blocks live in the library's buffer until this slot returns. */
    snprintf(to_confirm, sizeof to_confirm, "%s", (const char *)block1);
    printf("confirm pairing with %s, passkey %s\n", to_confirm, (const char *)block2);
    asked = 1;
}

static void OnPairStatus(BtLibHdl *hdl, int value, const void *block) {
    (void)hdl;
    printf("pairing status %d (%s)\n", value, (const char *)block);
    if (value == 2) paired = 1;
}

static void OnResult(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)hdl;
    printf("answer to request %u: result %d\n", (unsigned)ctx, result);
}

static void OnRecords(int count, const void *records, BtLibHdl *hdl, int result, uint32_t ctx) {
    const char *line = (const char *)records;
    int index = 0;
    (void)hdl;
    (void)ctx;
    printf("%d pairing records (result %d):\n", count, result);
    while (*line != '\0') {
        const char *end = strchr(line, '\n');
        const int len = end ? (int)(end - line) : (int)strlen(line);
        printf("  %d: %.*s\n", index++, len, line);
        line += len + (end ? 1 : 0);
    }
    listed = 1;
}

int main(int argc, char **argv) {
    const char *device = argc > 1 ? argv[1] : "00:1A:7D:DA:71:13";
    SysCallback cb;
    BtLibHdl *hdl;
    int ok;

    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    ExampleRadioSlots(&cb);
    cb.PairInfoCb = OnPairInfo;
    cb.PairStatusCb = OnPairStatus;
    cb.PairActiveCb = OnResult;
    cb.PairConfirmCb = OnResult;
    cb.GetPairRecordCb = OnRecords;
    hdl = kbt_CreatHdl(1, &cb);
    if (hdl == NULL) {
        fprintf(stderr, "no Bluetooth service\n");
        return 1;
    }
    ok = ExampleOpenRadio(hdl) && kbt_ActivePair(hdl, device, 0, 1) == BT_OK &&
         ExampleWaitFor(hdl, &asked, 5000) && kbt_PairConfirm(hdl, to_confirm, 1, 2) == BT_OK &&
         ExampleWaitFor(hdl, &paired, 5000) && kbt_GetPairRecord(hdl, 3) == BT_OK &&
         ExampleWaitFor(hdl, &listed, 5000);
    printf("%s\n", ok ? "paired" : "failed");
    kbt_DelHdl(&hdl);
    return ok ? 0 : 1;
}
