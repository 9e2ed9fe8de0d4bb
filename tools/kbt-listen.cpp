// kbt-listen: a minimal stand-in for the Bluetooth service. It listens on the
// service endpoint, prints one line per item that a client sends (the peer
// word of the client's queue, the message Id, the item's length) and answers
// nothing. SIGINT or SIGTERM end it.
//
// Usage: kbt-listen [endpoint]   (default "ipc:///tmp/kbt_ipc")
// Prints "kbt-listen: listening on <endpoint>" once the endpoint is bound.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pipeq.h"

namespace {

int g_wake_fd[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: wake the poll below.
    ssize_t ignored = write(g_wake_fd[1], &byte, 1);
    (void)ignored;
}

bool InstallStopSignals() {
    if (pipe(g_wake_fd) != 0) return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}

uint32_t WordAt(const uint8_t *item, uint32_t len, uint32_t off) {
    uint32_t v = 0;
    if (off + 4 <= len) std::memcpy(&v, item + off, 4);
    return v;
}

} // namespace

int main(int argc, char **argv) {
    const char *addr = argc > 1 ? argv[1] : "ipc:///tmp/kbt_ipc";
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!InstallStopSignals()) {
        std::fprintf(stderr, "kbt-listen: cannot install signal handlers: %s\n",
                     std::strerror(errno));
        return 1;
    }

    PipeQ *queue = nullptr;
    int queue_fd = -1;
    if (!PipeQ_Listen(&queue, addr, 0, &queue_fd, 0, 0)) {
        std::fprintf(stderr, "kbt-listen: cannot listen on %s (another service there?)\n", addr);
        return 1;
    }
    std::printf("kbt-listen: listening on %s\n", addr);

    unsigned long items = 0;
    for (;;) {
        struct pollfd fds[2] = {{queue_fd, POLLIN, 0}, {g_wake_fd[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "kbt-listen: poll: %s\n", std::strerror(errno));
            break;
        }
        const bool stop = fds[1].revents != 0;
        // Drain everything that is waiting, also when stopping, so that no
        // item that already arrived goes unreported.
        for (;;) {
            uint8_t item[PIPEQ_ITEM_MAX];
            uint32_t len = 0;
            uint32_t peer = 0;
            if (!PipeQ_RecvItem(queue, item, sizeof item, &len, &peer) || len == 0) break;
            ++items;
            std::printf("kbt-listen: peer=%u Id=%u len=%u\n", static_cast<unsigned>(peer),
                        static_cast<unsigned>(WordAt(item, len, 0)), static_cast<unsigned>(len));
        }
        if (stop) break;
    }

    PipeQ_Del(&queue);
    std::printf("kbt-listen: stopped after %lu items\n", items);
    return 0;
}
