// Serial port recovery, run by kbt_Open before the open sequence: ending
// brlinkd, which keeps the port busy, and having the serial driver reset the
// port that "TL.INI" names.
#define KBT_LOG_MODULE "BtLib"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BtLib.h"
#include "LibLog.h"
#include "ProcTerm.h"
#include "TlIni.h"

namespace {

constexpr char kPortKey[] = "port=/dev/";
constexpr char kResetDir[] = "/sys/kernel/debug/kr_serial/";
// The device name buffer holds at most 63 characters and the terminating zero.
constexpr size_t kPortNameBuf = 64;

// A device name is used only as one file name inside the driver's
// directory: anything that could lead out of it is refused.
bool IsPlainFileName(const char *name) {
    if (std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

} // namespace

void BtLib_DealUartCurrentInjection(void) {
    // brlinkd keeps the serial port busy; it is ended (SIGTERM to every
    // process of exactly that name) on every open, also when no port is found
    // below. No process is a normal case, so the count is not consulted.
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
    case kbt::TlIniValue::NotFound: return;
    case kbt::TlIniValue::TooLong:
        // A cut name could name another port; the value is not used at all.
        KBT_LOGE("Invalid port name,Longer than %d characters", static_cast<int>(sizeof name - 1));
        return;
    case kbt::TlIniValue::Found: break;
    }
    if (!IsPlainFileName(name)) {
        KBT_LOGE("Invalid port name,Port=%s", name);
        return;
    }

    // The name comes from a file the library does not own, so it is used only
    // as the name of one file in the driver's directory, into which the reset
    // is written. The driver provides the files, so none is created, and a
    // symbolic link in its place is not followed.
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
