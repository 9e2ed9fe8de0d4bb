// kbt-simd: a simulator of the terminal's Bluetooth service. It listens on
// the service endpoint, answers every request of libkbt with the service's
// message layouts, models the radio, the settings, pairing, the SPP channel
// and file transfer, and injects faults on request. See docs/simulator.md.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fdpoll.h"
#include "krtimer.h"
#include "options.h"
#include "replay.h"
#include "service.h"

namespace {

struct Stop {
    FdPoll *poll;
    int fd;
    int signal;
};

void OnSignal(int fd, uint32_t, void *user) {
    auto *stop = static_cast<Stop *>(user);
    signalfd_siginfo info;
    if (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop->signal = static_cast<int>(info.ssi_signo);
        FdPoll_Stop(stop->poll);
    }
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    simd::ServiceConfig config;
    std::string error;
    switch (simd::ParseOptions(argc, argv, &config, &error)) {
    case simd::ParseOutcome::kHelp: std::fputs(simd::UsageText(), stdout); return 0;
    case simd::ParseOutcome::kVersion: std::puts("kbt-simd " KBT_SIMD_VERSION); return 0;
    case simd::ParseOutcome::kError:
        std::fprintf(stderr, "kbt-simd: %s\nTry 'kbt-simd --help'.\n", error.c_str());
        return 2;
    case simd::ParseOutcome::kRun: break;
    }
    // The platform services log on standard error; --quiet silences them too
    // unless the caller chose otherwise.
    if (config.quiet) setenv("KDLT_STDERR", "0", 0);

    // The stop signals arrive through a descriptor in the loop, so shutdown
    // runs on the loop thread like everything else.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::fprintf(stderr, "kbt-simd: cannot block signals: %s\n", std::strerror(errno));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    FdPoll *poll = nullptr;
    if (sig_fd < 0 || FdPoll_Creat(&poll, 8) == 0 || poll == nullptr ||
        kr::timer::Config(reinterpret_cast<uintptr_t>(poll)) == 0) {
        std::fprintf(stderr, "kbt-simd: cannot set up the loop: %s\n", std::strerror(errno));
        if (poll != nullptr) FdPoll_Del(&poll);
        if (sig_fd >= 0) close(sig_fd);
        return 1;
    }
    Stop stop{poll, sig_fd, 0};
    FdPoll_AddFd(poll, sig_fd, FDPOLL_IN, OnSignal, &stop);

    int status = 0;
    if (!config.replay.empty())
        status = simd::RunReplay(config.replay, config.endpoint, config.quiet, poll);
    else {
        const std::string endpoint = config.endpoint;
        const bool quiet = config.quiet;
        const auto rules = config.faults.Describe();
        simd::Service service(std::move(config), poll);
        if (!service.Listen()) {
            std::fprintf(
                stderr,
                "kbt-simd: cannot listen on %s (another service there, or no ipc:// address?)\n",
                endpoint.c_str());
            status = 1;
        } else {
            if (!quiet)
                for (const auto &line : rules)
                    std::puts(line.c_str());
            std::printf("kbt-simd: listening on %s\n", endpoint.c_str());
            if (FdPoll_Loop(poll, 1000) == 0) {
                std::fprintf(stderr, "kbt-simd: the poll loop failed\n");
                status = 1;
            }
            std::printf("kbt-simd: stopped by signal %d after %lu received, %lu sent\n",
                        stop.signal, service.received(), service.sent());
        }
        service.Shutdown();
    }
    FdPoll_DelFd(poll, sig_fd);
    close(sig_fd);
    kr::timer::Config(0);
    FdPoll_Del(&poll);
    return status;
}
