// The soak: kbt-simd is killed and started again, over and over, while eight
// threads make requests of every kind on three handles: one runs its own
// kbt_Loop, one shares the application's poll instance (FdPoll_Loop with a
// descriptor of the application's own), one is driven by kbt_OnceLoop turns.
// Every request's Ctx is tracked to exactly one outcome: a BT_ERR_FAIL (or
// other refusal) return with no callback, or BT_OK and one callback. What it
// reports: requests and outcomes, answers lost while the service was up,
// extra or stray callbacks, call times, come-back times, and the process's
// descriptors, threads and memory before and after.
//
// Usage: kbt-soak [--kills N] [--seed N] -- SIMULATOR-COMMAND...
// Runs inside tests/sandbox.sh (the fixed endpoint); scripts/soak.sh starts
// it. Exits 0 when every outcome came exactly once and every handle came back
// each time, 1 otherwise, 2 on a setup failure.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fdpoll.h"
#include "kbt.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---- Outcomes ----

enum State : uint8_t { kCalling, kEarly, kPending };

struct Tracker {
    std::mutex mu;
    std::unordered_map<uint32_t, uint8_t> live; // Ctx -> State
    uint64_t made = 0, ok = 0, refused = 0, answered = 0, failed_cb = 0;
    uint64_t extra = 0; // a callback for a Ctx with no outcome owed
    uint64_t both = 0;  // a callback for a request that returned an error
    // Requests on the handle with an answer deadline: when they were made,
    // and the longest time from there to their outcome.
    std::unordered_map<uint32_t, Clock::time_point> timed;
    uint64_t timed_outcomes = 0;
    double timed_max_ms = 0;

    void Calling(uint32_t ctx, bool with_deadline) {
        std::lock_guard<std::mutex> lock(mu);
        ++made;
        live[ctx] = kCalling;
        if (with_deadline) timed[ctx] = Clock::now();
    }
    void Returned(uint32_t ctx, BtRet ret) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = live.find(ctx);
        if (ret == BT_OK) {
            ++ok;
            if (it->second == kEarly)
                live.erase(it);
            else
                it->second = kPending;
        } else {
            ++refused;
            if (it->second == kEarly) ++both;
            live.erase(it);
            timed.erase(ctx);
        }
    }
    void Callback(uint32_t ctx, int result) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = live.find(ctx);
        if (it == live.end() || it->second == kEarly) {
            ++extra;
            return;
        }
        if (result == BT_ERR_FAIL)
            ++failed_cb;
        else
            ++answered;
        auto t = timed.find(ctx);
        if (t != timed.end()) {
            ++timed_outcomes;
            timed_max_ms = std::max(timed_max_ms, MsBetween(t->second, Clock::now()));
            timed.erase(t);
        }
        if (it->second == kCalling)
            it->second = kEarly;
        else
            live.erase(it);
    }
    size_t Pending() {
        std::lock_guard<std::mutex> lock(mu);
        return live.size();
    }
};

Tracker g_track;

void OnResult(BtLibHdl *, int result, uint32_t ctx) { g_track.Callback(ctx, result); }
void OnPairRecord(int, const void *, BtLibHdl *, int result, uint32_t ctx) {
    g_track.Callback(ctx, result);
}
void OnDevName(BtLibHdl *, const char *, int result, uint32_t ctx) {
    g_track.Callback(ctx, result);
}
void OnWord(BtLibHdl *, int result, int, uint32_t ctx) { g_track.Callback(ctx, result); }
void OnPort(BtLibHdl *, int, int, uint32_t) {}

SysCallback Table() {
    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.PortCtrlCb = OnPort;
    cb.CloseBtCb = OnResult;
    cb.PairActiveCb = OnResult;
    cb.PairConfirmCb = OnResult;
    cb.GetPairRecordCb = OnPairRecord;
    cb.DelPairRecordCb = OnResult;
    cb.SetDevNameCb = OnResult;
    cb.GetDevNameCb = OnDevName;
    cb.SetScanModeCb = OnResult;
    cb.GetScanModeCb = OnWord;
    cb.SppStartCb = OnResult;
    cb.SppStopCb = OnResult;
    cb.SppSendCb = OnWord;
    cb.FtpOpenCb = OnResult;
    cb.FtpCloseCb = OnResult;
    cb.FtpPushCb = OnResult;
    return cb;
}

// ---- The requests ----

// One request of kind k on h with ctx; every kind with an answer message.
BtRet Make(BtLibHdl *h, unsigned k, uint32_t ctx) {
    static const uint8_t data[512] = {1, 2, 3};
    char name[32];
    switch (k % 14) {
    case 0: return kbt_SetDevName(h, "soak", ctx);
    case 1: return kbt_GetDevName(h, ctx);
    case 2: return kbt_SetScanMode(h, 3, ctx);
    case 3: return kbt_GetScanMode(h, ctx);
    case 4: return kbt_GetPairRecord(h, ctx);
    case 5: return kbt_DelPairRecord(h, 7, ctx);
    case 6: return kbt_PairConfirm(h, "00:11:22:33:44:55", 1, ctx);
    case 7: return kbt_ActivePair(h, "00:11:22:33:44:55", 0, ctx);
    case 8: return kbt_SppSend(h, data, sizeof data, ctx);
    case 9: return kbt_SppStart(h, ctx);
    case 10: return kbt_SppStop(h, ctx);
    case 11: return kbt_FtpOpen(h, "00:11:22:33:44:55", ctx);
    case 12: return kbt_FtpClose(h, ctx);
    default:
        std::snprintf(name, sizeof name, "soak%u.bin", ctx & 0xF);
        return kbt_FtpPutData(h, name, data, sizeof data, ctx);
    }
}

struct CallTimes {
    std::mutex mu;
    std::vector<double> ms;
    double max = 0;
};
CallTimes g_times;

// ---- The process ----

size_t CountFds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr) closedir(d);
    return n > 2 ? n - 2 : 0;
}

long StatusField(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
    return -1;
}

class Service {
public:
    explicit Service(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    bool Start() {
        const char *log = "/tmp/kbt-soak-simd.log";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> args;
            for (auto &a : argv_)
                args.push_back(&a[0]);
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            if (text.find("listening on") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    void End(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        if (sig == SIGTERM) kill(pid_, SIGCONT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::vector<std::string> argv_;
    pid_t pid_ = -1;
};

bool AllUp(BtLibHdl *const *h, int n) {
    for (int i = 0; i < n; ++i) {
        int up = 0;
        kbt_GetLinkState(h[i], &up, nullptr);
        if (up != 1) return false;
    }
    return true;
}

void AppFdCb(int fd, uint32_t, void *) {
    char buf[64];
    (void)!read(fd, buf, sizeof buf);
}

} // namespace

int main(int argc, char **argv) {
    unsigned kills = 20;
    unsigned seed = 1;
    std::vector<std::string> simd;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kills" && i + 1 < argc)
            kills = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--seed" && i + 1 < argc)
            seed = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--") {
            for (++i; i < argc; ++i)
                simd.emplace_back(argv[i]);
        }
    }
    if (simd.empty()) {
        std::fprintf(stderr, "usage: kbt-soak [--kills N] [--seed N] -- SIMULATOR...\n");
        return 2;
    }
    simd.emplace_back("--quiet");
    setenv("KDLT_STDERR", "0", 0);
    Service service(simd);
    if (!service.Start()) {
        std::fprintf(stderr, "kbt-soak: kbt-simd did not start\n");
        return 2;
    }
    const SysCallback cb = Table();
    constexpr int kHandles = 3;
    constexpr int kComebackLimitMs = 30000;
    BtLibHdl *h[kHandles] = {};
    FdPoll *shared = nullptr;
    int app_pipe[2] = {-1, -1};
    if (pipe(app_pipe) != 0 || FdPoll_Creat(&shared, 8) == 0 ||
        FdPoll_AddFd(shared, app_pipe[0], FDPOLL_IN, AppFdCb, nullptr) == 0)
        return 2;
    h[0] = kbt_CreatHdl(1, &cb);
    h[1] = kbt_CreatHdlWithPoll(1, &cb, shared);
    h[2] = kbt_CreatHdl(1, &cb);
    // The once-turns handle bounds its answers: a stopped service ends its
    // requests at the deadline too.
    constexpr uint32_t kDeadlineMs = 1000;
    if (h[2] != nullptr) kbt_SetAnswerTimeout(h[2], kDeadlineMs);
    if (h[0] == nullptr || h[1] == nullptr || h[2] == nullptr) {
        std::fprintf(stderr, "kbt-soak: a handle could not be created\n");
        return 2;
    }
    std::atomic<bool> stop{false};
    std::thread own([&] { kbt_Loop(h[0]); });
    // The application's own descriptor on the shared instance: a byte every
    // 50 ms or so.
    std::thread app([&] {
        auto next = Clock::now();
        while (!stop) {
            FdPoll_OnceLoop(shared, 20);
            if (Clock::now() >= next) {
                (void)!write(app_pipe[1], "x", 1);
                next = Clock::now() + std::chrono::milliseconds(50);
            }
        }
    });
    std::thread once([&] {
        while (!stop)
            kbt_OnceLoop(h[2], 20);
    });

    const size_t fds0 = CountFds();
    const long threads0 = StatusField("Threads:");
    const long rss0 = StatusField("VmRSS:");

    std::atomic<bool> load_stop{false};
    std::vector<std::thread> load;
    for (unsigned t = 0; t < 8; ++t) {
        load.emplace_back([&, t] {
            std::vector<double> mine;
            double max = 0;
            uint32_t seq = 0;
            std::mt19937 rng(seed * 100 + t);
            while (!load_stop) {
                const uint32_t ctx = (t + 1) << 24 | (++seq & 0xFFFFFF);
                const unsigned which = (t + seq) % kHandles;
                BtLibHdl *hdl = h[which];
                const unsigned kind = rng() % 14;
                g_track.Calling(ctx, which == 2);
                const auto start = Clock::now();
                const BtRet r = Make(hdl, kind, ctx);
                const double ms = MsBetween(start, Clock::now());
                g_track.Returned(ctx, r);
                max = std::max(max, ms);
                if (ms >= 1.0) mine.push_back(ms);
                if (r != BT_OK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A little room for the service, as an application leaves.
                if (seq % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::mutex> lock(g_times.mu);
            g_times.ms.insert(g_times.ms.end(), mine.begin(), mine.end());
            g_times.max = std::max(g_times.max, max);
        });
    }

    std::mt19937 rng(seed);
    std::vector<double> comeback;
    unsigned not_back = 0;
    const char *names[] = {"SIGKILL", "SIGTERM", "SIGKILL+pause", "SIGSTOP/SIGCONT",
                           "SIGTERM+pause"};
    unsigned by_kind[5] = {};
    for (unsigned i = 0; i < kills; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
        const unsigned kind = i % 5;
        ++by_kind[kind];
        if (kind == 3) {
            service.Signal(SIGSTOP);
            // Now and then longer than the deadline of the third handle.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1300));
            service.Signal(SIGCONT);
            continue;
        }
        service.End(kind == 1 || kind == 4 ? SIGTERM : SIGKILL);
        if (kind >= 2) std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
        if (!service.Start()) {
            std::fprintf(stderr, "kbt-soak: kbt-simd did not start again\n");
            return 2;
        }
        const auto started = Clock::now();
        // A handle that does not come back at all is what this catches; the
        // bound is far above the slowest come-back seen (2.5 s), because a
        // loaded machine or an emulator adds whole seconds to a restart.
        while (!AllUp(h, kHandles) && MsBetween(started, Clock::now()) < kComebackLimitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!AllUp(h, kHandles))
            ++not_back;
        else
            comeback.push_back(MsBetween(started, Clock::now()));
        if ((i + 1) % 100 == 0) std::fprintf(stderr, "kbt-soak: %u of %u faults\n", i + 1, kills);
    }
    load_stop = true;
    for (auto &t : load)
        t.join();
    // The service runs: every request still owed an outcome gets its answer.
    const auto settle = Clock::now();
    while (g_track.Pending() != 0 && MsBetween(settle, Clock::now()) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t lost = g_track.Pending();

    const size_t fds1 = CountFds();
    // A joined thread can still be counted for a moment while the kernel
    // finishes its exit (longer under an emulator): the count is waited for,
    // and a thread that leaked is still there when the wait gives up.
    long threads1 = StatusField("Threads:");
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         threads1 > threads0 && Clock::now() < until; threads1 = StatusField("Threads:"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long rss1 = StatusField("VmRSS:");
    stop = true;
    kbt_StopLoop(h[0]);
    own.join();
    app.join();
    once.join();
    for (auto &hdl : h)
        kbt_DelHdl(&hdl);
    service.End(SIGTERM);

    std::sort(g_times.ms.begin(), g_times.ms.end());
    const auto at = [&](double q) {
        const uint64_t calls = g_track.made;
        const uint64_t fast = calls - g_times.ms.size(); // under 1 ms
        const double rank = q * static_cast<double>(calls);
        if (rank < static_cast<double>(fast)) return 1.0;
        const size_t k = static_cast<size_t>(rank - static_cast<double>(fast));
        return g_times.ms.empty() ? 0.0 : g_times.ms[std::min(k, g_times.ms.size() - 1)];
    };
    std::sort(comeback.begin(), comeback.end());
    double sum = 0;
    for (double c : comeback)
        sum += c;
    std::printf("faults: %u (", kills);
    for (unsigned k = 0; k < 5; ++k)
        std::printf("%s%s %u", k ? ", " : "", names[k], by_kind[k]);
    std::printf(")\n");
    std::printf("requests: %llu made, %llu BT_OK, %llu refused at once\n",
                static_cast<unsigned long long>(g_track.made),
                static_cast<unsigned long long>(g_track.ok),
                static_cast<unsigned long long>(g_track.refused));
    std::printf("callbacks: %llu answers, %llu failures (loss or deadline), %llu extra, %llu after "
                "an error "
                "return\n",
                static_cast<unsigned long long>(g_track.answered),
                static_cast<unsigned long long>(g_track.failed_cb),
                static_cast<unsigned long long>(g_track.extra),
                static_cast<unsigned long long>(g_track.both));
    std::printf("lost: %zu BT_OK requests without a callback with the service up\n", lost);
    std::printf("calls: max %.1f ms, p99.99 %.1f ms, p99 %.1f ms; %zu calls of 1 ms or more; "
                "%zu over 350 ms\n",
                g_times.max, at(0.9999), at(0.99), g_times.ms.size(),
                static_cast<size_t>(std::count_if(g_times.ms.begin(), g_times.ms.end(),
                                                  [](double m) { return m > 350; })));
    if (!comeback.empty())
        std::printf("come-back (service start to all 3 handles up): median %.0f ms, mean %.0f "
                    "ms, max %.0f ms; %u not back within %d s\n",
                    comeback[comeback.size() / 2], sum / static_cast<double>(comeback.size()),
                    comeback.back(), not_back, kComebackLimitMs / 1000);
    std::printf("deadline handle (%u ms): %llu outcomes, the slowest %.0f ms after its request\n",
                kDeadlineMs, static_cast<unsigned long long>(g_track.timed_outcomes),
                g_track.timed_max_ms);
    std::printf("process: descriptors %zu -> %zu, threads %ld -> %ld, VmRSS %ld -> %ld kB\n", fds0,
                fds1, threads0, threads1, rss0, rss1);
    // A few descriptors of the transport come and go; a leak grows with the
    // faults.
    const bool good = lost == 0 && g_track.extra == 0 && g_track.both == 0 && not_back == 0 &&
                      fds1 <= fds0 + 4 && threads1 <= threads0;
    std::printf("%s\n", good ? "soak: every request had exactly one outcome" : "soak: FAILED");
    return good ? 0 : 1;
}
