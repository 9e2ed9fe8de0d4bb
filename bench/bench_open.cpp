// kbt_Open: the call from its call to its return and the time HdlLock is
// held during it, beside the commands it must run, done the two ways there
// are: through the shell ("shell": system() of the three fixed commands in
// its order) and directly ("direct": the address file written to a
// temporary file and renamed over the fixed name, sync(), SIGTERM to every
// process named brlinkd found through /proc). The three run in rotating
// order, each after the same idle gap, so that neither the order nor what
// the machine writes back meanwhile favours one of them. Also the time from
// the call's return to OpenBtReq reaching the peer, with a reset line,
// beside the 100 ms of the two 50 ms timers.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BtLibHdl.h"
#include "bench_support.h"

namespace bench {
namespace {

constexpr int32_t kPowerPort = 10;
constexpr int32_t kRstPort = 11;
constexpr uint32_t kAddr = 0x123456;
constexpr double kTimersMs = 100.0;
constexpr uint64_t kGapNs = 150000000; // idle time before every timed operation

// What kbt_Open used to run through system() for this address: the address
// file, "sync", then the process kill of the serial port recovery.
constexpr const char *kCommands[] = {"echo 0A:5C:21:12:34:56  > /tmp/KRBT_BD_ADDR.INI", "sync",
                                     "killall brlinkd"};
constexpr const char kAddrLine[] = "0A:5C:21:12:34:56\n";

bool RunShell() {
    for (const char *cmd : kCommands)
        benchmark::DoNotOptimize(std::system(cmd));
    return true;
}

// The same three steps without a shell.
bool RunDirect() {
    char tmp[] = "/tmp/KRBT_BD_ADDR.INI.XXXXXX";
    const int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return false;
    bool ok =
        fchmod(fd, 0644) == 0 &&
        write(fd, kAddrLine, sizeof kAddrLine - 1) == static_cast<ssize_t>(sizeof kAddrLine - 1) &&
        fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, "/tmp/KRBT_BD_ADDR.INI") == 0;
    if (!ok) unlink(tmp);
    sync();
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            char path[300], comm[32] = {};
            std::snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
            const int c = open(path, O_RDONLY | O_CLOEXEC);
            if (c < 0) continue;
            const ssize_t n = read(c, comm, sizeof comm - 1);
            close(c);
            if (n > 0 && std::strcmp(comm, "brlinkd\n") == 0) kill(std::atoi(e->d_name), SIGTERM);
        }
        closedir(d);
    }
    return ok;
}

// Watches the handle's lock word from another thread while armed and keeps
// the longest stretch it saw it held.
class HoldWatch {
public:
    explicit HoldWatch(kbt::HdlLockWord *lock) : lock_(lock), thread_([this] { Run(); }) {}
    ~HoldWatch() {
        stop_ = true;
        thread_.join();
    }
    void Arm() {
        longest_ = 0;
        armed_ = true;
    }
    // Disarms and returns the longest hold in nanoseconds.
    uint64_t Disarm() {
        armed_ = false;
        while (busy_) {
        }
        return longest_;
    }

private:
    void Run() {
        while (!stop_) {
            if (!armed_) {
                std::this_thread::yield();
                continue;
            }
            busy_ = true;
            uint64_t since = 0;
            while (armed_) {
                const bool held = lock_->load(std::memory_order_relaxed) != 0;
                if (held && since == 0) since = NowNs();
                if (!held && since != 0) {
                    const uint64_t d = NowNs() - since;
                    if (d > longest_) longest_ = d;
                    since = 0;
                }
            }
            busy_ = false;
        }
    }
    kbt::HdlLockWord *lock_;
    std::atomic<bool> stop_{false}, armed_{false}, busy_{false};
    std::atomic<uint64_t> longest_{0};
    std::thread thread_;
};

void SleepUntil(uint64_t t) {
    for (;;) {
        const uint64_t now = NowNs();
        if (now >= t) return;
        const uint64_t left = t - now;
        if (left > 1000000) usleep(static_cast<useconds_t>((left - 500000) / 1000));
    }
}

void Open(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    HoldWatch watch(&w.hdl->HdlLock);
    std::vector<double> lib_us, shell_us, direct_us, hold_us, wire_ms;
    uint32_t round = 0;
    uint64_t last_end = NowNs();
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t which = (round + k) % 3;
            SleepUntil(last_end + kGapNs);
            const uint64_t want = w.n.open + 1;
            if (which == 0) watch.Arm();
            const uint64_t t0 = NowNs();
            bool ok;
            if (which == 0)
                ok = kbt_Open(w.hdl, kPowerPort, kRstPort, 0, 0, kAddr, round) == BT_OK;
            else if (which == 1)
                ok = RunShell();
            else
                ok = RunDirect();
            const uint64_t t1 = NowNs();
            last_end = t1;
            total += t1 - t0;
            if (which == 0) {
                hold_us.push_back(static_cast<double>(watch.Disarm()) / 1e3);
                lib_us.push_back(static_cast<double>(t1 - t0) / 1e3);
                // The answer's Ctx is the low 32 bits of the peer's receive
                // time in microseconds; the request arrives after the return,
                // so the full time is the first one with those bits at or
                // after it. The wait is part of the gap before the next one.
                ok = ok && WaitCount(&w.n.open, want);
                const uint64_t ret_us = t1 / 1000u;
                uint64_t at_us = (ret_us & ~0xFFFFFFFFull) | w.n.open_ctx;
                if (at_us < ret_us) at_us += 1ull << 32;
                wire_ms.push_back(static_cast<double>(at_us - ret_us) / 1e3);
            } else {
                (which == 1 ? shell_us : direct_us).push_back(static_cast<double>(t1 - t0) / 1e3);
            }
            if (!ok) {
                state.SkipWithError(which == 0 ? "kbt_Open failed" : "a command failed");
                return;
            }
        }
        ++round;
        state.SetIterationTime(static_cast<double>(total) / 1e9);
    }
    state.counters["lib_p50_us"] = Median(lib_us);
    state.counters["shell_p50_us"] = Median(shell_us);
    state.counters["direct_p50_us"] = Median(direct_us);
    state.counters["lock_hold_p50_us"] = Median(hold_us);
    const double wire = Median(wire_ms);
    state.counters["to_wire_p50_ms"] = wire;
    state.counters["over_timers_ms"] = wire - kTimersMs;
}

// Each command alone, as kbt_Open runs it.
void Shell(benchmark::State &state, const char *cmd) {
    Samples samples(state);
    for (auto _ : state) {
        const uint64_t t0 = NowNs();
        benchmark::DoNotOptimize(std::system(cmd));
        samples.Add(NowNs() - t0);
    }
    samples.Report();
}

} // namespace

void RegisterOpenBenchmarks() {
    benchmark::RegisterBenchmark("open", Open)->Iterations(6)->UseManualTime();
    const char *names[] = {"addr_echo", "sync", "killall"};
    for (int i = 0; i < 3; ++i) {
        const char *cmd = kCommands[i];
        benchmark::RegisterBenchmark((std::string("open/shell/") + names[i]).c_str(),
                                     [cmd](benchmark::State &s) { Shell(s, cmd); })
            ->Iterations(20)
            ->UseManualTime();
    }
}

} // namespace bench
