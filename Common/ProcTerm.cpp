// Ending processes by name through /proc: each process directory's "comm"
// holds the kernel's name of the process, compared whole with the name.
#include "ProcTerm.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"

namespace kbt {
namespace {

// A process directory's name: digits only, a positive pid.
pid_t PidOf(const char *entry) {
    if (entry[0] < '1' || entry[0] > '9') return 0;
    long long pid = 0;
    for (const char *p = entry; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        pid = pid * 10 + (*p - '0');
        if (pid > 0x7FFFFFFF) return 0;
    }
    return static_cast<pid_t>(pid);
}

// Reads "<pid>/comm" under /proc: the name and the line feed the kernel
// adds. False when the process has gone or the name cannot be read.
bool ReadName(int proc_fd, pid_t pid, char (&name)[kProcNameMax + 2]) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
    const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::read(fd, name, sizeof name - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    size_t len = static_cast<size_t>(n);
    if (name[len - 1] == '\n') --len;
    name[len] = '\0';
    return true;
}

} // namespace

int Proc_TermByName(const char *name) {
    const size_t len = name != nullptr ? strnlen(name, kProcNameMax + 1) : 0;
    if (len == 0 || len > kProcNameMax) {
        errno = EINVAL;
        return -1;
    }
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        const int err = errno;
        KBT_LOGE("Open /proc Error,Err=%d-%s,Name=%s", err, std::strerror(err), name);
        errno = err;
        return -1;
    }
    const pid_t self = ::getpid();
    int signalled = 0;
    for (;;) {
        errno = 0;
        const struct dirent *entry = ::readdir(proc);
        if (entry == nullptr) break;
        const pid_t pid = PidOf(entry->d_name);
        if (pid <= 0 || pid == self) continue;
        char comm[kProcNameMax + 2];
        if (!ReadName(::dirfd(proc), pid, comm)) continue;
        if (std::strcmp(comm, name) != 0) continue;
        if (::kill(pid, SIGTERM) == 0) {
            ++signalled;
        } else if (errno != ESRCH) {
            // ESRCH: it ended after its name was read, which is no failure.
            const int err = errno;
            KBT_LOGE("Kill Error,Pid=%d,Name=%s,Err=%d-%s", static_cast<int>(pid), name, err,
                     std::strerror(err));
        }
    }
    ::closedir(proc);
    return signalled;
}

} // namespace kbt
