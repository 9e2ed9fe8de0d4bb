// Resident memory of the calling process, from /proc/self/status.
#ifndef KBT_BENCH_PROC_MEM_H
#define KBT_BENCH_PROC_MEM_H

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

// A "Vm...:" line of /proc/self/status in KiB, or -1.
inline long VmKib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0) {
            kib = std::strtol(line + n, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

// Resets the peak resident size (VmHWM) to the current one; false where
// the kernel does not offer it.
inline bool ResetPeakRss() {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

inline long MaxRssKib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

inline bool WriteAll(int fd, const unsigned char *p, size_t len) {
    while (len > 0) {
        const ssize_t w = write(fd, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace bench

#endif // KBT_BENCH_PROC_MEM_H
