/*
 * The come-back recipe (docs/api.md): a terminal application that starts
 * before the Bluetooth service, opens the radio each time its link comes up,
 * and keeps pushing files across a restart of the service.
 *
 * - kbt_CreatHdlWaiting makes the handle whether a service runs or not; the
 *   loop thread connects when one appears.
 * - kbt_SetLinkCb tells of every change of the link: on "up" the radio is
 *   opened again (a new service starts with it closed), and the transfer
 *   session with it; on "down" every request in flight has already had its
 *   BT_ERR_FAIL callback.
 * - kbt_SetUserPtr keeps the application's state with the handle, so that
 *   the callbacks find it without a global.
 * - kbt_SetAnswerTimeout bounds every answer, so that a service that stays
 *   silent cannot stop the pushes.
 *
 * It pushes one file after another and ends (exit 0) once three pushes went
 * through after a comeback of the service; run-comeback.sh starts it before
 * kbt-simd and kills the service once on the way.
 */
#define _POSIX_C_SOURCE 200112L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kbt.h"

struct App {
    int radio_open;      /* the radio of the current link is open */
    int pushing;         /* a push is in flight */
    unsigned pushes;     /* pushes that went through */
    unsigned after_back; /* of them, since the last comeback */
    uint32_t comebacks;  /* the link's count of comebacks */
    uint32_t ctx;        /* the next request's context word */
};

static struct App *AppOf(BtLibHdl *hdl) { return (struct App *)kbt_GetUserPtr(hdl); }

static void PushNext(BtLibHdl *hdl) {
    static const char data[] = "a reading of the terminal\n";
    struct App *app = AppOf(hdl);
    char remote[64];
    if (!app->radio_open || app->pushing) return;
    snprintf(remote, sizeof remote, "/remote/reading-%u.txt", app->pushes);
    if (kbt_FtpPutData(hdl, remote, data, (uint32_t)strlen(data), ++app->ctx) == BT_OK)
        app->pushing = 1;
}

static void OnLink(BtLibHdl *hdl, int up, uint32_t comebacks, void *user) {
    struct App *app = (struct App *)user;
    app->radio_open = 0;
    app->pushing = 0;
    app->comebacks = comebacks;
    if (!up) {
        printf("link down: the requests in flight have failed\n");
        return;
    }
    printf("link up (comebacks %u): opening the radio\n", (unsigned)comebacks);
    app->after_back = 0;
    /* Power line 7, no reset line; OpenBtCb tells how it went. */
    if (kbt_Open(hdl, 7, BT_PORT_NONE, 0, 0, 0, ++app->ctx) != BT_OK) printf("open refused\n");
}

static void OnPortCtrl(BtLibHdl *hdl, int port, int level, uint32_t ctx) {
    (void)hdl;
    (void)port;
    (void)level;
    (void)ctx;
}

static void OnOpenBt(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)ctx;
    if (result != BT_OK) {
        printf("radio not open (%d)\n", result);
        return;
    }
    if (kbt_FtpOpen(hdl, "OPP", ++AppOf(hdl)->ctx) != BT_OK) printf("transfer session refused\n");
}

static void OnFtpOpen(BtLibHdl *hdl, int result, uint32_t ctx) {
    (void)ctx;
    if (result != BT_OK) return;
    printf("radio open, pushing\n");
    AppOf(hdl)->radio_open = 1;
    PushNext(hdl);
}

static void OnFtpPush(BtLibHdl *hdl, int result, uint32_t ctx) {
    struct App *app = AppOf(hdl);
    (void)ctx;
    app->pushing = 0;
    if (result == BT_OK) {
        ++app->pushes;
        if (app->comebacks > 0) ++app->after_back;
        printf("pushed %u\n", app->pushes);
    } else {
        /* The link went, or the service stayed silent past the deadline:
         * the next link's "up" starts over. */
        printf("push failed (%d)\n", result);
    }
    PushNext(hdl);
}

int main(void) {
    struct App app;
    SysCallback cb;
    BtLibHdl *hdl;
    time_t give_up;

    setvbuf(stdout, NULL, _IOLBF, 0);
    memset(&app, 0, sizeof app);
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.PortCtrlCb = OnPortCtrl;
    cb.OpenBtCb = OnOpenBt;
    cb.FtpOpenCb = OnFtpOpen;
    cb.FtpPushCb = OnFtpPush;
    hdl = kbt_CreatHdlWaiting(1, &cb, NULL);
    if (hdl == NULL) return 1;
    kbt_SetUserPtr(hdl, &app);
    kbt_SetLinkCb(hdl, OnLink, &app);
    kbt_SetAnswerTimeout(hdl, 5000);
    printf("waiting for the service\n");
    give_up = time(NULL) + 60;
    while (app.after_back < 3 && time(NULL) < give_up)
        kbt_OnceLoop(hdl, 100);
    printf("%s\n", app.after_back >= 3 ? "done" : "failed");
    kbt_DelHdl(&hdl);
    return app.after_back >= 3 ? 0 : 1;
}
