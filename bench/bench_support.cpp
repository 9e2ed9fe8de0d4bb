/*
 * Starts helper processes and talks to them over pipes, owns the one fixture that the benchmarks
 * share, and times contenders against each other. The first call of W() builds the fixture: the
 * serving peer comes first, then the bare socket and the library handle, and a ping on each proves
 * the way there and back. The callbacks raise counters in W().n, and WaitCount turns the handle's
 * loop until a counter reaches its target. main registers the families, runs them and calls
 * Teardown last, because a later W() would build a new fixture.
 */
#include "bench_support.h"

#include "BtLibHdl.h"
#include "frames.h"
#include "kdlt.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace bench {

namespace {

// The environment variable wins; otherwise the directory of the running program is used, so
// /opt/b/kbt_bench gives /opt/b/kbt_bench_peer.
std::string PeerPath() {
    if (const char *p = std::getenv("KBT_BENCH_PEER")) return p;
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for the one added below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // The name without a slash leaves the search to posix_spawnp, which goes through PATH.
    if (n <= 0) return "kbt_bench_peer";
    self[n] = '\0';
    std::string dir(self);
    const size_t slash = dir.rfind('/');
    return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) +
           "/kbt_bench_peer";
}

void OnSetDevName(BtLibHdl *, int, uint32_t) {
    Counters &n = W().n;
    ++n.set_dev_name;
    if (n.set_dev_name_work_ns == 0) return;
    // Spins instead of sleeping, so that the work occupies the loop thread and costs CPU time.
    const uint64_t until = NowNs() + n.set_dev_name_work_ns;
    while (NowNs() < until) {
    }
}
void OnGetDevName(BtLibHdl *, const char *, int, uint32_t) { ++W().n.get_dev_name; }
void OnSppSend(BtLibHdl *, int, int, uint32_t) { ++W().n.spp_send; }
void OnScanMode(BtLibHdl *, int, int, uint32_t) { ++W().n.scan_mode; }
void OnOpen(BtLibHdl *, int, uint32_t ctx) {
    World &w = W();
    // For an OpenBtRsp this is the peer's receive time in microseconds, low 32 bits, not a value
    // the caller chose.
    w.n.open_ctx = ctx;
    ++w.n.open;
}
void OnPortCtrl(BtLibHdl *, int, int, uint32_t) {
    Counters &n = W().n;
    ++n.port_ctrl;
    n.port_ctrl_ns = NowNs();
    // Keeps how many SetDevName answers had been dispatched before this callback, which shows how
    // long it queued behind them.
    n.set_dev_name_at_port = n.set_dev_name;
}

// On failure sets w.error and leaves w.ok false. What was already opened stays in w for Teardown
// to release.
void Build(World &w) {
    w.peer = Spawn({"serve"});
    if (w.peer.pid < 0 || ReadLine(w.peer) != "ready") {
        w.error = "the peer process did not start";
        return;
    }
    w.bare = nn_socket(AF_SP, NN_PAIR);
    // With these limits a silent peer makes a bare send or receive fail after 5 s instead of
    // blocking the run.
    int ms = 5000;
    if (w.bare < 0 || nn_connect(w.bare, kBareAddr) < 0 ||
        nn_setsockopt(w.bare, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms) != 0 ||
        nn_setsockopt(w.bare, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms) != 0) {
        w.error = "bare socket";
        return;
    }
    // Static, so that the pointer handed to kbt_CreatHdl stays valid after this function returns.
    static SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.SetDevNameCb = OnSetDevName;
    cb.GetDevNameCb = OnGetDevName;
    cb.SppSendCb = OnSppSend;
    cb.GetScanModeCb = OnScanMode;
    cb.OpenBtCb = OnOpen;
    cb.PortCtrlCb = OnPortCtrl;
    w.hdl = kbt_CreatHdl(1, &cb);
    if (w.hdl == nullptr) {
        w.error = "kbt_CreatHdl failed (is this inside tests/sandbox.sh?)";
        return;
    }
    // Both pings go through W(), which works here because g_world is set before Build is called.
    w.ok = SyncLib() && SyncBare();
    if (!w.ok) w.error = "the peer does not answer";
}

World *g_world = nullptr;

} // namespace

// A failed start returns a Child with pid -1 and no open pipe ends. On success the caller owns
// both ends and the process, and gives them back with Finish or Results.
Child Spawn(const std::vector<std::string> &args) {
    Child c;
    std::vector<std::string> words;
    if (const char *prefix = std::getenv("KBT_BENCH_SPAWN_PREFIX")) {
        std::istringstream in(prefix);
        std::string word;
        while (in >> word)
            words.push_back(word);
    }
    words.push_back(PeerPath());
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, so words must not change from here until the
    // spawn.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps these ends out of children started later. A sibling holding a copy of
    // the write end would keep this child from seeing the end of its input.
    if (pipe2(in, O_CLOEXEC) != 0) return c;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return c;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. If it kept out[1], reading from the child would never
    // reach the end of file.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return c;
    }
    c.pid = pid;
    c.to_child = in[1];
    c.from_child = fdopen(out[0], "r");
    return c;
}

// A blank line and the end of output both give an empty string. A line of more than 511 characters
// comes back in pieces over several calls.
std::string ReadLine(Child &c) {
    if (c.from_child == nullptr) return "";
    char line[512];
    if (std::fgets(line, sizeof line, c.from_child) == nullptr) return "";
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

bool WriteLine(Child &c, const char *line) {
    const size_t len = std::strlen(line);
    return c.to_child >= 0 && write(c.to_child, line, len) == static_cast<ssize_t>(len) &&
           write(c.to_child, "\n", 1) == 1;
}

// Closing the input first tells a child that reads until end of file to stop; only then is it
// waited for.
int Finish(Child &c) {
    if (c.to_child >= 0) close(c.to_child);
    c.to_child = -1;
    if (c.from_child != nullptr) std::fclose(c.from_child);
    c.from_child = nullptr;
    // This start value does not count as a normal exit, so a child that never started gives 128,
    // as does one killed by a signal.
    int status = -1;
    if (c.pid > 0) {
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A line "rt_p50_us=12.5" becomes the entry rt_p50_us with 12.5; a line without '=' is skipped,
// and a blank line ends the reading.
std::map<std::string, double> Results(Child &c) {
    std::map<std::string, double> r;
    for (;;) {
        const std::string line = ReadLine(c);
        if (line.empty()) break;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        r[line.substr(0, eq)] = std::strtod(line.c_str() + eq + 1, nullptr);
    }
    // Set last, so that the real exit status replaces a line of the same key.
    r["exit"] = Finish(c);
    return r;
}

World &W() {
    if (g_world == nullptr) {
        // The pointer is stored before Build runs, since the pings in Build call W() again and
        // would otherwise recurse. A failed build is kept too and is not tried again.
        g_world = new World;
        Build(*g_world);
    }
    return *g_world;
}

// Each step checks its own member, so a half-built fixture can be released as well. The handle and
// the socket are closed while the peer still runs.
void Teardown() {
    if (g_world == nullptr) return;
    World &w = *g_world;
    if (w.hdl != nullptr) kbt_DelHdl(&w.hdl);
    if (w.bare >= 0) nn_close(w.bare);
    if (w.peer.pid > 0) Finish(w.peer);
    delete g_world;
    g_world = nullptr;
}

namespace {
// Why the last wait or ping failed, for the benchmark's error text.
char g_sync_failure[96] = "the peer does not answer";
} // namespace

// Points at one static buffer that the next failure overwrites. SyncBare does not write to it.
const char *SyncFailure() { return g_sync_failure; }

// The counter must be one that the handle's callbacks raise, as nothing else moves it during the
// loop. Returns at once when the target is already reached.
bool WaitCount(const uint64_t *counter, uint64_t target) {
    World &w = W();
    const uint64_t deadline = NowNs() + 5000000000ull;
    while (*counter < target) {
        const BtRet r = kbt_OnceLoop(w.hdl, 1000);
        if (r != BT_OK) {
            std::snprintf(g_sync_failure, sizeof g_sync_failure, "kbt_OnceLoop failed (%d)", r);
            return false;
        }
        // The time is checked only after a turn that left the counter short, so an answer arriving
        // in the last turn still counts.
        if (NowNs() > deadline) {
            std::snprintf(g_sync_failure, sizeof g_sync_failure,
                          "the peer does not answer (no answer in 5 s)");
            return false;
        }
    }
    return true;
}

namespace {
// A ping on the library's handle, and the wait for its answer.
bool PingLib(uint32_t ctx) {
    World &w = W();
    // Taken before the request goes out: with 7 answers counted so far, the wait is for the 8th.
    const uint64_t want = w.n.scan_mode + 1;
    const BtRet r = kbt_GetScanMode(w.hdl, ctx);
    if (r != BT_OK) {
        // The link state is fetched only to make the error text more telling.
        int up = 0;
        uint32_t comebacks = 0;
        (void)kbt_GetLinkState(w.hdl, &up, &comebacks);
        std::snprintf(g_sync_failure, sizeof g_sync_failure,
                      "the ping request failed (%d), link %s, %u comebacks", r, up ? "up" : "down",
                      static_cast<unsigned>(comebacks));
        return false;
    }
    return WaitCount(&w.n.scan_mode, want);
}
} // namespace

bool SyncLib() { return PingLib(0); }

bool LibBlast(uint32_t ctx) {
    World &w = W();
    unsigned char f[64];
    const uint32_t len = HdlCtxFrame(f, Id::GetDevName, w.hdl->HdlWord, ctx);
    // PipeQ_SendItem reports success as nonzero, unlike the kbt_ calls, which are compared with
    // BT_OK.
    return PipeQ_SendItem(w.hdl->QueueHdl, f, len, 0) != 0;
}

// The owed answers go out ahead of the ping's own, so the ping's answer marks the end of them.
bool SettleLib() { return PingLib(kSettleOwed); }

// Blocks up to the socket's receive timeout. For a message longer than size, nanomsg cuts the data
// but returns the full length.
int BareRecv(unsigned char *buf, size_t size) { return nn_recv(W().bare, buf, size, 0); }

bool SyncBare() {
    World &w = W();
    unsigned char f[64];
    const uint32_t len = HdlCtxFrame(f, Id::GetScanMode, 1, 0);
    if (nn_send(w.bare, f, len, 0) < 0) return false;
    unsigned char buf[4096];
    // Answers still queued from earlier requests are read and dropped until the ping's own answer
    // comes. The length is checked first, so that the id is read from received bytes.
    for (;;) {
        const int got = BareRecv(buf, sizeof buf);
        if (got < 0) return false;
        if (got >= static_cast<int>(kHdrLen) && Get32(buf, 0) == msg::Word(Id::GetScanMode))
            return true;
    }
}

namespace {
// The calling thread's retired instructions, user and kernel apart, from the
// machine's counters (perf_event_open); -1 where the machine does not let a
// thread count them (no counter, or perf_event_paranoid too high for the
// kernel's part). The read() of a counter is the same on every side of a
// comparison, so it cancels in the differences.
struct InstrCounters {
    int user = Open(true);
    int kernel = Open(false);
    // Not copyable, because the destructor closes the descriptors and a copy would close them
    // twice.
    InstrCounters(const InstrCounters &) = delete;
    InstrCounters &operator=(const InstrCounters &) = delete;
    InstrCounters() = default;
    ~InstrCounters() {
        if (user >= 0) close(user);
        if (kernel >= 0) close(kernel);
    }
    static int Open(bool user_only) {
        perf_event_attr a{};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.exclude_kernel = user_only ? 1 : 0;
        a.exclude_user = user_only ? 0 : 1;
        a.exclude_hv = 1;
        // Pid 0 with CPU -1 counts the calling thread on whichever CPU it runs. The event starts
        // enabled, as the disabled bit is zero.
        return static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    // Gives 0 without a counter, so that the differences taken in Paired stay 0 as well.
    static uint64_t Read(int fd) {
        uint64_t v = 0;
        return fd >= 0 && read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? v : 0;
    }
};

InstrCounters &ThreadInstrCounters() {
    static InstrCounters c; // the benchmarks run on the main thread
    return c;
}
} // namespace

void Paired(benchmark::State &state, const std::vector<Contender> &contenders, uint32_t burst,
            double units) {
    InstrCounters &cnt = ThreadInstrCounters();
    std::vector<uint64_t> uins(contenders.size()), kins(contenders.size());
    std::vector<std::vector<double>> ns(contenders.size());
    for (auto &v : ns)
        v.reserve(static_cast<size_t>(state.max_iterations) * burst);
    // Settles before the first iteration too, so that traffic from an earlier benchmark does not
    // fall into the first samples.
    for (const Contender &c : contenders)
        if (c.settle && !c.settle()) state.SkipWithError(SyncFailure());
    // Runs on across contenders and iterations: with two contenders and a burst of 3, the first
    // gets 0 to 2, the second 3 to 5, and the next iteration starts at 6.
    uint32_t i = 0;
    for (auto _ : state) {
        uint64_t total = 0;
        for (size_t k = 0; k < contenders.size(); ++k) {
            const Contender &c = contenders[k];
            for (uint32_t b = 0; b < burst; ++b) {
                if (c.prepare && !c.prepare()) {
                    state.SkipWithError((c.name + " could not be prepared").c_str());
                    return;
                }
                // The clock is read last before the operation and first after it, so that the
                // counter reads stay outside the measured time.
                const uint64_t u0 = InstrCounters::Read(cnt.user);
                const uint64_t k0 = InstrCounters::Read(cnt.kernel);
                const uint64_t t0 = NowNs();
                const bool ok = c.op(i++);
                const uint64_t dt = NowNs() - t0;
                kins[k] += InstrCounters::Read(cnt.kernel) - k0;
                uins[k] += InstrCounters::Read(cnt.user) - u0;
                if (!ok) {
                    state.SkipWithError((c.name + " failed").c_str());
                    return;
                }
                ns[k].push_back(static_cast<double>(dt));
                total += dt;
            }
            if (c.settle && !c.settle()) {
                state.SkipWithError("the peer does not answer");
                return;
            }
        }
        // The benchmark's own time is the sum over all contenders; the figures of each one are in
        // the counters below.
        state.SetIterationTime(static_cast<double>(total) / 1e9);
    }
    for (size_t k = 0; k < contenders.size(); ++k) {
        const double median_ns = Median(ns[k]);
        state.counters[contenders[k].name + "_p50_us"] = median_ns / 1e3;
        // Instructions per operation where the machine counts them.
        const double ops = static_cast<double>(ns[k].size());
        if (cnt.user >= 0 && ops > 0)
            state.counters[contenders[k].name + "_uinstr"] = static_cast<double>(uins[k]) / ops;
        if (cnt.kernel >= 0 && ops > 0)
            state.counters[contenders[k].name + "_kinstr"] = static_cast<double>(kins[k]) / ops;
        // With units 1000 and a median of 2000 ns this reports 5e8 per second. Units of 0 leave
        // the counter out.
        if (units > 0 && median_ns > 0)
            state.counters[contenders[k].name + "_per_s"] = units / (median_ns / 1e9);
    }
}

// An even count gives the upper of the two middle values: 4, 1, 3, 2 yields 3. nth_element orders
// only as far as that position needs.
double Median(std::vector<double> &v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace bench

namespace {
// The sink of the "records into a sink" pass: takes every record, which the
// logging service has formatted for it, and drops it.
void DropRecord(void *, const kdlt_Record *rec) { benchmark::DoNotOptimize(rec->text[0]); }
} // namespace

namespace {
// Whether this machine lets a thread count its own instructions
// (perf_event_open of PERF_COUNT_HW_INSTRUCTIONS, user and kernel). Where it
// does not, bench/run counts them under callgrind and says why.
int PerfCheck() {
    // Tries user and kernel together first, then user only, which a stricter perf_event_paranoid
    // may still allow. Returns 0 at the first success and 1 when both fail.
    for (int kernel = 1; kernel >= 0; --kernel) {
        perf_event_attr a{};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.exclude_kernel = kernel ? 0 : 1;
        a.exclude_hv = 1;
        const long fd = syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
        if (fd >= 0) {
            close(static_cast<int>(fd));
            std::printf("perf_event_open: instruction counter available (%s)\n",
                        kernel ? "user and kernel" : "user only");
            return 0;
        }
        if (!kernel) {
            std::fprintf(stderr,
                         "bench/run: perf_event_open(PERF_COUNT_HW_INSTRUCTIONS) fails: %s; "
                         "instructions are counted under callgrind instead (user only, no "
                         "kernel count)\n",
                         std::strerror(errno));
        }
    }
    return 1;
}
} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--perf-check") == 0) return PerfCheck();
    // kbt_bench --instr PATH ROUNDS: one path for callgrind (bench/run).
    if (argc == 4 && std::strcmp(argv[1], "--instr") == 0) {
        // Set before RunInstr, so that records logged while the fixture is built reach the sink
        // too.
        if (const char *v = std::getenv("KBT_BENCH_SINK"); v && std::strcmp(v, "1") == 0)
            kdlt_SetSink(DropRecord, nullptr);
        const int rc = bench::RunInstr(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
        bench::Teardown();
        return rc;
    }
    benchmark::Initialize(&argc, argv);
    // KBT_BENCH_SINK=1: every record goes to a sink that drops it (bench/run
    // runs that pass with KDLT_STDERR=0, so the sink is the only output).
    if (const char *v = std::getenv("KBT_BENCH_SINK"); v && std::strcmp(v, "1") == 0)
        kdlt_SetSink(DropRecord, nullptr);
    // Initialize has taken its own flags out of argv, so what remains is unknown. No fixture
    // exists yet, so nothing needs releasing.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registering runs nothing; the fixture is built only when a benchmark that needs it starts.
    bench::RegisterLinkBenchmarks();
    bench::RegisterGbkBenchmarks();
    bench::RegisterFtpBenchmarks();
    bench::RegisterOpenBenchmarks();
    bench::RegisterScaleBenchmarks();
    bench::RegisterCaptureBenchmarks();
    bench::RegisterFairnessBenchmarks();
#ifdef KBT_BENCH_DLT
    bench::RegisterDltBenchmarks();
#endif
    benchmark::RunSpecifiedBenchmarks();
    bench::Teardown();
    benchmark::Shutdown();
    return 0;
}
