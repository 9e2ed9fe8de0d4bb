#include "ownstdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kbtctl {
namespace {

int g_own_fd = -1;

// Whether the options before the command ask for -v/--verbose (the options
// that take a value skip it, as getopt does).
bool WantsVerbose(int argc, char **argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--") == 0 || a[0] != '-' || a[1] == '\0') return false;
        if (std::strcmp(a, "--verbose") == 0) return true;
        if (std::strcmp(a, "--timeout") == 0 || std::strcmp(a, "--linger") == 0) {
            ++i;
            continue;
        }
        if (a[1] != '-' && std::strchr(a + 1, 'v') != nullptr) return true;
    }
    return false;
}

// Runs before every shared library's initialisation; only system calls here.
void SeparateStdout(int argc, char **argv, char **) {
    const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return;
    const int sink = WantsVerbose(argc, argv) ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
                                              : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
        close(own);
        return;
    }
    dup2(sink, STDOUT_FILENO);
    close(sink);
    g_own_fd = own;
}

__attribute__((section(".preinit_array"),
               used)) void (*const kSeparateStdout)(int, char **, char **) = SeparateStdout;

} // namespace

FILE *OwnStdout() {
    static FILE *const stream = [] {
        FILE *f = g_own_fd >= 0 ? fdopen(g_own_fd, "w") : nullptr;
        if (f == nullptr) return stdout;
        std::setvbuf(f, nullptr, _IOLBF, 0);
        return f;
    }();
    return stream;
}

} // namespace kbtctl
