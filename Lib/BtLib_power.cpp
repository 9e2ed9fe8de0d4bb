// The loop-thread half of the radio open sequence (the power and reset
// timers) and serial port recovery, which kbt_Open runs before it.
#define KBT_LOG_MODULE "BtLib"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "LibLog.h"
#include "ProcTerm.h"
#include "Request.h"
#include "TlIni.h"
#include "sys.h"

namespace {

constexpr char kPortKey[] = "port=/dev/";
constexpr char kResetDir[] = "/sys/kernel/debug/kr_serial/";
// The device name buffer holds at most 63 characters and the terminating zero.
constexpr size_t kPortNameBuf = 64;

// kbt_Open stores the ports and OpenCtx under HdlLock while an expiry may be
// running on the loop thread, which takes no lock; the words are therefore
// read and written atomically so neither side sees a torn value.
template <class T>
T LoadWord(const T &word) {
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

// The handle's table cannot change after creation and kbt_Open refuses a
// table without PortCtrlCb, but a null slot is still never called.
void SetLine(BtLibHdl *hdl, int32_t port, int level, uint32_t ctx) {
    PortCtrlCb_t cb = hdl->Callbacks.PortCtrlCb;
    if (cb != nullptr) cb(hdl, port, level, ctx);
}

// Queues OpenBtReq through the request path; false when it could not be
// queued. The lock is given back before the caller reports a failure.
bool SendOpenReq(BtLibHdl *hdl, int32_t power, int32_t rst, uint32_t ctx) {
    kbt::Request req(hdl, kbt::msg::Id::OpenBt);
    return req.Send(kbt::msg::OpenBtReq{power, rst, hdl->HdlWord, ctx});
}

// The application learns of an open request that never went out through
// the same slot that the service's answer would reach.
void ReportOpenFailed(BtLibHdl *hdl, uint32_t ctx) {
    ResultCb_t cb = hdl->Callbacks.OpenBtCb;
    if (cb != nullptr) cb(hdl, BT_ERR_FAIL, ctx);
}

// A device name is used only as one file name inside the driver's
// directory: anything that could lead out of it is refused.
bool IsPlainFileName(const char *name) {
    if (std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

} // namespace

// The timer callbacks are called by the timer service: nothing thrown by an
// application callback may reach it, so each body is fenced, and what was
// caught is recorded as the dispatcher records it.
void BtLib_PowerPullDownTimerExpCb(kr::timer::Timer *timer, void *user) {
    (void)timer;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;
    try {
        const int32_t power = LoadWord(hdl->PowerPort);
        const int32_t rst = LoadWord(hdl->RstPort);
        const uint32_t ctx = LoadWord(hdl->OpenCtx);

        SetLine(hdl, power, BT_LEVEL_HIGH, ctx);
        if (rst != BT_PORT_NONE) {
            // A short pulse on the reset line; the reset timer raises it again
            // and sends the open request.
            SetLine(hdl, rst, BT_LEVEL_HIGH, ctx);
            SetLine(hdl, rst, BT_LEVEL_LOW, ctx);
            kr::timer::Timer *rst_timer = hdl->RstTimerHdl;
            const int started = rst_timer != nullptr ? kr::timer::Start(rst_timer) : 0;
            KBT_ASSERT(started);
        } else if (!SendOpenReq(hdl, power, rst, ctx)) {
            KBT_LOGE("SendMsg Error");
            ReportOpenFailed(hdl, ctx);
        }
        KBT_LOGI("Power port done!");
    } catch (...) {
        KBT_LOGE("Callback Exception,Timer=%s", "PowerPullDown");
    }
}

void BtLib_RstPullDownTimerExpCb(kr::timer::Timer *timer, void *user) {
    (void)timer;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;
    try {
        const int32_t power = LoadWord(hdl->PowerPort);
        const int32_t rst = LoadWord(hdl->RstPort);
        const uint32_t ctx = LoadWord(hdl->OpenCtx);

        if (rst != BT_PORT_NONE) SetLine(hdl, rst, BT_LEVEL_HIGH, ctx);
        if (!SendOpenReq(hdl, power, rst, ctx)) {
            KBT_LOGE("SendMsg Error");
            ReportOpenFailed(hdl, ctx);
        }
        KBT_LOGI("Reset port done!");
    } catch (...) {
        KBT_LOGE("Callback Exception,Timer=%s", "RstPullDown");
    }
}

void BtLib_DealUartCurrentInjection(void) {
    // brlinkd keeps the serial port busy; it is ended on every open, also when
    // no port is found below, with SIGTERM as killall would. No process is a
    // normal case, so the count is not consulted.
    (void)kbt::Proc_TermByName("brlinkd");

    char text[KBT_TLINI_BUF];
    if (!kbt::TlIni_Read(text)) {
        const int err = errno;
        KBT_LOGE("Read TL.INI Error,Err=%d-%s,File=%s", err, std::strerror(err), "./TL.INI");
        return;
    }

    char name[kPortNameBuf];
    std::memset(name, 0, sizeof name);
    switch (kbt::TlIni_Value(text, kPortKey, name, sizeof name)) {
    case kbt::TlIniValue::NotFound:
        return;
    case kbt::TlIniValue::TooLong:
        // A cut name could name another port; the value is not used at all.
        KBT_LOGE("Invalid port name,Longer than %d characters", static_cast<int>(sizeof name - 1));
        return;
    case kbt::TlIniValue::Found:
        break;
    }
    if (!IsPlainFileName(name)) {
        KBT_LOGE("Invalid port name,Port=%s", name);
        return;
    }

    // The name comes from a file the library does not own, so it never goes
    // near a shell: the reset is written into the driver's file directly.
    // The driver provides the files, so none is created, and a symbolic link
    // in its place is not followed.
    char path[sizeof kResetDir + kPortNameBuf];
    std::snprintf(path, sizeof path, "%s%s", kResetDir, name);
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        static const char kReset[] = "reset\n";
        ssize_t written = ::write(fd, kReset, sizeof kReset - 1);
        (void)written;
        ::close(fd);
    }

    char line[sizeof path + 8];
    std::snprintf(line, sizeof line, "reset %s", path);
    KBT_LOGI("%s", line);
}
