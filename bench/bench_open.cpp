// kbt_Open: the call's own duration beside the fixed shell commands it must
// run, in its order, and the time from its return to OpenBtReq reaching
// the peer, with a reset line, beside the 100 ms of the two 50 ms timers.
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr int32_t kPowerPort = 10;
constexpr int32_t kRstPort = 11;
constexpr uint32_t kAddr = 0x123456;
constexpr double kTimersMs = 100.0;

// What kbt_Open runs through system() for this address: the address file,
// "sync", then the process kill of the serial port recovery.
constexpr const char *kCommands[] = {"echo 0A:5C:21:12:34:56  > /tmp/KRBT_BD_ADDR.INI", "sync",
                                     "killall brlinkd"};

bool RunCommands() {
    for (const char *cmd : kCommands)
        benchmark::DoNotOptimize(std::system(cmd));
    return true;
}

void Open(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    std::vector<double> wire_ms;
    uint64_t returned = 0;
    uint64_t want = 0;
    Paired(state, {{"lib",
                    [&](uint32_t i) {
                        want = w.n.open + 1;
                        const bool ok =
                            kbt_Open(w.hdl, kPowerPort, kRstPort, 0, 0, kAddr, i) == BT_OK;
                        returned = NowNs();
                        return ok;
                    },
                    [&] {
                        if (want == 0) return true; // before the first call
                        if (!WaitCount(&w.n.open, want)) return false;
                        // The answer's Ctx is the low 32 bits of the peer's receive
                        // time in microseconds; the request arrives after the
                        // return, so the full time is the first one with those bits
                        // at or after it.
                        const uint64_t ret_us = returned / 1000u;
                        uint64_t at_us = (ret_us & ~0xFFFFFFFFull) | w.n.open_ctx;
                        if (at_us < ret_us) at_us += 1ull << 32;
                        wire_ms.push_back(static_cast<double>(at_us - ret_us) / 1e3);
                        return true;
                    }},
                   {"shell", [](uint32_t) { return RunCommands(); }, nullptr}});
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
    benchmark::RegisterBenchmark("open", Open)->Iterations(8)->UseManualTime();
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
