/* Loads the library as a plugin host or a language binding does: a process
 * that is already running, and is not linked to it, opens it with
 * dlopen(RTLD_NOW), resolves the interface by name, uses it and closes it
 * again. A library that needs static thread-local storage fails here with
 * "cannot allocate memory in static TLS block".
 *
 * Usage: dlopen_client LIBRARY VERSION [--service]
 *   LIBRARY  the path of libkbt.so.0
 *   VERSION  what kbt_GetVerInfo must return
 *   --service  also create a handle against the service on the endpoint
 *            (kbt-simd), ask a thread started after the dlopen for the
 *            device name and wait for the answer
 * Nothing goes to standard output; failures are written on standard error.
 * Exit status 0 on success, 1 on a failure.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kbt.h"

/* The interface, resolved by name. */
static struct {
    const char *(*GetVerInfo)(void);
    BtRet (*SetLogLevel)(int);
    BtRet (*SetLogStderr)(int);
    BtRet (*SetLogSink)(KbtLogSink, void *);
    BtLibHdl *(*CreatHdl)(uint8_t, const SysCallback *);
    BtRet (*DelHdl)(BtLibHdl **);
    BtRet (*OnceLoop)(BtLibHdl *, int);
    BtRet (*GetDevName)(BtLibHdl *, uint32_t);
} api;

static int g_failed;

static void Fail(const char *what) {
    fprintf(stderr, "dlopen_client: %s\n", what);
    g_failed = 1;
}

static void *Resolve(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    if (sym == NULL) {
        fprintf(stderr, "dlopen_client: %s not found: %s\n", name, dlerror());
        g_failed = 1;
    }
    return sym;
}

struct Seen {
    pthread_mutex_t mu;
    int records;
    int creation; /* "Creat Hdl Done,..." on context KRBT */
};

static void Sink(void *user, const KbtLogRecord *rec) {
    struct Seen *seen = (struct Seen *)user;
    pthread_mutex_lock(&seen->mu);
    ++seen->records;
    if (strcmp(rec->Ctx, "KRBT") == 0 && strncmp(rec->Text, "Creat Hdl Done,", 15) == 0)
        ++seen->creation;
    pthread_mutex_unlock(&seen->mu);
}

static volatile int g_name_answers;
static char g_name[128];

static void OnDevName(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    (void)hdl;
    if (result == BT_OK && ctx == 0x77) {
        snprintf(g_name, sizeof g_name, "%s", name);
        g_name_answers = g_name_answers + 1;
    }
}

/* A request from a thread that did not exist when the library was opened:
 * its thread-local storage of the library is made on first use. */
static void *AskName(void *hdl) {
    if (api.GetDevName((BtLibHdl *)hdl, 0x77) != BT_OK) Fail("kbt_GetDevName did not queue");
    return NULL;
}

static double Now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void UseService(struct Seen *seen) {
    SysCallback cb;
    memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.GetDevNameCb = OnDevName;
    BtLibHdl *hdl = NULL;
    /* The service may still be starting: creation is tried again until a
     * deadline (a refused creation returns NULL at once). */
    const double deadline = Now() + 20.0;
    while (hdl == NULL && Now() < deadline)
        hdl = api.CreatHdl(1, &cb);
    if (hdl == NULL) {
        Fail("kbt_CreatHdl gave no handle");
        return;
    }
    pthread_t asker;
    if (pthread_create(&asker, NULL, AskName, hdl) != 0) {
        Fail("no thread");
    } else {
        pthread_join(asker, NULL);
        while (g_name_answers == 0 && Now() < deadline)
            api.OnceLoop(hdl, 20);
        if (g_name_answers != 1)
            Fail("no GetDevNameCb answer");
        else if (g_name[0] == '\0')
            Fail("GetDevNameCb gave an empty name");
    }
    if (api.DelHdl(&hdl) != BT_OK) Fail("kbt_DelHdl failed");
    pthread_mutex_lock(&seen->mu);
    if (seen->creation != 1) Fail("the sink did not get the creation record");
    pthread_mutex_unlock(&seen->mu);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY VERSION [--service]\n", argv[0]);
        return 2;
    }
    const int service = argc > 3 && strcmp(argv[3], "--service") == 0;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen_client: dlopen(%s, RTLD_NOW) failed: %s\n", argv[1], dlerror());
        return 1;
    }
    *(void **)&api.GetVerInfo = Resolve(lib, "kbt_GetVerInfo");
    *(void **)&api.SetLogLevel = Resolve(lib, "kbt_SetLogLevel");
    *(void **)&api.SetLogStderr = Resolve(lib, "kbt_SetLogStderr");
    *(void **)&api.SetLogSink = Resolve(lib, "kbt_SetLogSink");
    *(void **)&api.CreatHdl = Resolve(lib, "kbt_CreatHdl");
    *(void **)&api.DelHdl = Resolve(lib, "kbt_DelHdl");
    *(void **)&api.OnceLoop = Resolve(lib, "kbt_OnceLoop");
    *(void **)&api.GetDevName = Resolve(lib, "kbt_GetDevName");
    if (g_failed) return 1;

    if (strcmp(api.GetVerInfo(), argv[2]) != 0) Fail("kbt_GetVerInfo gave another version");
    if (api.SetLogLevel(7) != BT_ERR_PARAM) Fail("kbt_SetLogLevel(7) was not refused");
    if (api.SetLogLevel(KBT_LOG_INFO) != BT_OK) Fail("kbt_SetLogLevel(4) failed");
    if (api.SetLogStderr(0) != BT_OK) Fail("kbt_SetLogStderr(0) failed");
    struct Seen seen;
    memset(&seen, 0, sizeof seen);
    pthread_mutex_init(&seen.mu, NULL);
    if (api.SetLogSink(Sink, &seen) != BT_OK) Fail("kbt_SetLogSink failed");
    if (service) UseService(&seen);
    if (api.SetLogSink(NULL, NULL) != BT_OK) Fail("kbt_SetLogSink(NULL) failed");

    if (dlclose(lib) != 0) {
        fprintf(stderr, "dlopen_client: dlclose failed: %s\n", dlerror());
        return 1;
    }
    return g_failed;
}
