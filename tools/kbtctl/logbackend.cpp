#include "logbackend.h"

#include <cstdlib>

#ifdef KBTCTL_WITH_DLT
#include <dlt.h>
#include <sys/stat.h>

#include <string>
#endif

namespace kbtctl {

#ifdef KBTCTL_WITH_DLT
namespace {

// Runs before libdlt's own exit handler, which was registered when the
// library was loaded (exit handlers run in reverse order).
void NoWaitWithoutDaemon() {
    // The daemon's FIFO: DLT_PIPE_DIR/dlt, /tmp/dlt by default.
    const char *dir = std::getenv("DLT_PIPE_DIR");
    const std::string fifo = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dlt";
    struct stat st;
    if (stat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) dlt_set_resend_timeout_atexit(0);
}

} // namespace

void SkipLogWaitAtExit() { std::atexit(NoWaitWithoutDaemon); }
#else
void SkipLogWaitAtExit() {}
#endif

} // namespace kbtctl
