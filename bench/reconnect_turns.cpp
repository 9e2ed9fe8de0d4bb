// How long one loop turn of a handle takes while it reconnects: the handle's
// service is killed, and in its place comes
//   stopped  a service that listens but is stopped (SIGSTOP): each attempt
//            connects and then waits for an answer that never comes;
//   full     a listener that never accepts, its backlog full: each attempt
//            finds a busy service;
//   back     the service again: the attempt that succeeds.
// The handle's loop runs turns that do not wait (kbt_OnceLoop with 0 ms) for
// a few seconds, each one timed. Prints, per case, the number of turns, the
// longest (wall clock and the thread's CPU time), the 99.9th percentile and
// the turns of 5 ms and more. Runs inside
// tests/sandbox.sh (the endpoint is fixed).
//
// Usage: kbt_bench_reconnect [seconds per case, default 3] [case ...]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kbt.h"
#include "pipeq.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kEndpoint = "ipc:///tmp/kbt_ipc";
constexpr const char *kPath = "/tmp/kbt_ipc";

// A service in a child process: listens and takes every item; answers
// nothing (the handle needs no answer to stay linked).
pid_t StartService() {
    unlink(kPath);
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        PipeQ *q = nullptr;
        int fd = -1;
        if (PipeQ_Listen(&q, kEndpoint, 0, &fd, 0, 0) == 0) _exit(2);
        if (write(ready[1], "1", 1) != 1) _exit(3);
        char buf[PIPEQ_ITEM_MAX];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, -1);
            uint32_t len = 0;
            while (PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0 && len > 0) {
            }
        }
    }
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok ? pid : -1;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A listener that never accepts, with its backlog filled by held.
int StartFullListener(std::vector<int> *held) {
    unlink(kPath);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", kPath);
    const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(lfd, 0) != 0)
        return -1;
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        held->push_back(fd);
    }
    return lfd;
}

// CPU time of the calling thread: a turn's own work, without the time the
// machine gave to others meanwhile.
double ThreadCpuUs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

int LinkUp(BtLibHdl *hdl) {
    int up = -1;
    kbt_GetLinkState(hdl, &up, nullptr);
    return up;
}

// Runs turns for ms milliseconds (or, with until_up, until the link is up)
// and prints their times.
void Measure(const char *name, BtLibHdl *hdl, long ms, bool until_up) {
    std::vector<double> us;
    double cpu_longest = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const double c0 = ThreadCpuUs();
        kbt_OnceLoop(hdl, 0);
        cpu_longest = std::max(cpu_longest, ThreadCpuUs() - c0);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (until_up && LinkUp(hdl) == 1) break;
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    const double p999 = sorted[std::min(sorted.size() - 1, sorted.size() * 999 / 1000)];
    const long slow = std::count_if(us.begin(), us.end(), [](double v) { return v >= 5000.0; });
    std::printf("%-8s turns=%zu longest_us=%.0f p99.9_us=%.0f turns_5ms_or_more=%ld "
                "longest_cpu_us=%.0f link_up=%d\n",
                name, us.size(), sorted.back(), p999, slow, cpu_longest, LinkUp(hdl));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) * 1000 : 3000;
    std::vector<std::string> cases;
    for (int i = 2; i < argc; ++i)
        cases.emplace_back(argv[i]);
    if (cases.empty()) cases = {"stopped", "full", "back"};

    pid_t svc = StartService();
    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    BtLibHdl *hdl = svc > 0 ? kbt_CreatHdl(1, &cb) : nullptr;
    if (hdl == nullptr) {
        std::fprintf(stderr, "no service or no handle\n");
        End(svc);
        return 1;
    }
    for (const std::string &c : cases) {
        // The link goes first: the service is killed and the handle learns it.
        End(svc);
        svc = -1;
        while (LinkUp(hdl) != 0)
            kbt_OnceLoop(hdl, 10);
        if (c == "stopped") {
            svc = StartService();
            kill(svc, SIGSTOP);
            Measure("stopped", hdl, ms, false);
            kill(svc, SIGCONT);
        } else if (c == "full") {
            std::vector<int> held;
            const int lfd = StartFullListener(&held);
            Measure("full", hdl, ms, false);
            for (int fd : held)
                close(fd);
            if (lfd >= 0) close(lfd);
            unlink(kPath);
        } else if (c == "back") {
            svc = StartService();
            Measure("back", hdl, ms, true);
        }
    }
    kbt_DelHdl(&hdl);
    End(svc);
    return 0;
}
