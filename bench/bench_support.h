// The benchmark's shared fixture: the peer process (the service on the
// endpoint plus a bare nanomsg peer, see frames.h), one library handle
// connected to it, one bare NN_PAIR socket connected to it, and the
// callback counters of the handle. Built at the first use and kept for the
// whole run, so that every figure and its limit are measured between the
// same two processes.
#ifndef KBT_BENCH_SUPPORT_H
#define KBT_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"
#include "kbt.h"

namespace bench {

// A process started from kbt_bench_peer with pipes on its standard input
// and output.
struct Child {
    pid_t pid = -1;
    int to_child = -1;
    FILE *from_child = nullptr;
};

// Starts kbt_bench_peer with args. The peer is looked for next to the
// running benchmark, or at $KBT_BENCH_PEER; $KBT_BENCH_SPAWN_PREFIX (words
// separated by spaces) goes in front of it, e.g. an emulator.
Child Spawn(const std::vector<std::string> &args);
// One line of the child's output without its line end; empty at the end.
std::string ReadLine(Child &c);
// Sends a line to the child.
bool WriteLine(Child &c, const char *line);
// Reads "key=value" lines until the child's output ends, then waits for
// it. "exit" holds the exit status.
std::map<std::string, double> Results(Child &c);
// Closes the child's input and waits for it.
int Finish(Child &c);

// Callback counters of the fixture's handle, written on the loop thread
// (which is the benchmark's own thread here).
struct Counters {
    uint64_t set_dev_name = 0;
    uint64_t get_dev_name = 0;
    uint64_t spp_send = 0;
    uint64_t scan_mode = 0;
    uint64_t open = 0;
    uint32_t open_ctx = 0;
    uint64_t port_ctrl = 0;
    uint64_t port_ctrl_ns = 0;         // when PortCtrlCb was called last
    uint64_t set_dev_name_at_port = 0; // set_dev_name then
    // Time SetDevNameCb spends on each answer, as an application's own work
    // would (0: none).
    uint64_t set_dev_name_work_ns = 0;
};

struct World {
    Child peer;
    BtLibHdl *hdl = nullptr;
    int bare = -1;
    Counters n;
    bool ok = false;
    std::string error;
};

// The fixture, built on first use. Check ok before using it.
World &W();
void Teardown();

// Runs loop turns of the fixture's handle until *counter reaches target;
// false after 5 s without getting there.
bool WaitCount(const uint64_t *counter, uint64_t target);
// Waits until the peer has taken every item sent before on the handle
// (lib) or on the bare socket.
bool SyncLib();
// Why the last SyncLib, SettleLib or WaitCount failed.
const char *SyncFailure();
// SyncLib after the peer has answered the library's requests that it
// drained (kSettleOwed), so that the handle's in-flight table is empty
// again, as on a terminal whose service answers: for the settle steps of
// the rows whose requests are not answered while they are timed.
bool SettleLib();
bool SyncBare();
// Asks the peer for a blast of answers (GetDevNameReq with ctx, frames.h)
// on the handle's queue itself: the answers reach the dispatcher as any
// answer does, and the request leaves no entry in the handle's in-flight
// table, which the blast's answers (each with its own Ctx) would never
// clear.
bool LibBlast(uint32_t ctx);
// Receives one frame on the bare socket into buf; its length or -1.
int BareRecv(unsigned char *buf, size_t size);

// Median of samples (which it reorders).
double Median(std::vector<double> &v);

// Per-iteration samples of a manually timed benchmark; reports the time to
// the benchmark and keeps the sample for the median counter.
class Samples {
public:
    explicit Samples(benchmark::State &state) : state_(state) {
        v_.reserve(static_cast<size_t>(state.max_iterations));
    }
    void Add(uint64_t ns) {
        state_.SetIterationTime(static_cast<double>(ns) / 1e9);
        v_.push_back(static_cast<double>(ns));
    }
    // Adds the median in microseconds as counter name.
    void Report(const char *name = "p50_us") {
        if (!v_.empty()) state_.counters[name] = Median(v_) / 1e3;
    }

private:
    benchmark::State &state_;
    std::vector<double> v_;
};

// Contenders measured side by side in one benchmark: each iteration runs
// every contender in turn (burst operations each, timed one by one), then
// its settle step (untimed), so that drift of the machine between two
// benchmarks cannot show up as a difference between library and limit.
// For each contender the counters are "<name>_p50_us", the median of one
// operation, and, when units is given, "<name>_per_s", units per second at
// that median.
struct Contender {
    Contender(std::string name_, std::function<bool(uint32_t)> op_,
              std::function<bool()> settle_ = nullptr, std::function<bool()> prepare_ = nullptr)
        : name(std::move(name_)), op(std::move(op_)), settle(std::move(settle_)),
          prepare(std::move(prepare_)) {}
    std::string name;
    std::function<bool(uint32_t)> op;
    std::function<bool()> settle; // may be empty
    // May be empty: runs before each op, outside the clock (for instance to
    // have answers waiting for it).
    std::function<bool()> prepare;
};
void Paired(benchmark::State &state, const std::vector<Contender> &contenders, uint32_t burst = 1,
            double units = 0);

// Skips the benchmark with the fixture's error when it could not be built.
#define BENCH_NEED_WORLD(state)                                                                    \
    ::bench::World &w = ::bench::W();                                                              \
    if (!w.ok) {                                                                                   \
        (state).SkipWithError(w.error.c_str());                                                    \
        for (auto _ : (state)) {                                                                   \
        }                                                                                          \
        return;                                                                                    \
    }

// The registrations of the benchmark families.
void RegisterLinkBenchmarks();
// Runs one link path for callgrind (bench/run's instruction counts).
int RunInstr(const char *path, uint32_t rounds);
void RegisterGbkBenchmarks();
void RegisterFtpBenchmarks();
void RegisterOpenBenchmarks();
void RegisterCaptureBenchmarks();
void RegisterScaleBenchmarks();
void RegisterFairnessBenchmarks();
void RegisterDltBenchmarks(); // the DLT build only (KBT_BENCH_DLT)

} // namespace bench

#endif // KBT_BENCH_SUPPORT_H
