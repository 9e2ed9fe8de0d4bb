// The loop under a continuous stream: while the peer blasts answers at the
// handle (kStream SetDevNameRsp back to back, each taking the application
// kWorkNs in its callback), kbt_Open runs its two 50 ms steps. Reported:
// when the sequence's last step ran (its last PortCtrlCb, with which
// OpenBtReq goes out) beside the 100 ms of the timers, how many of the
// stream's answers were still to come then (the stream had not ended), and
// the longest loop turn and the most answers one turn dispatched, beside
// the bound (the library's turn slice, kbt::kTurnSliceNs, and one batch of
// kbt::kFramesPerTurn answers times the callback's work after it). The peer
// reads OpenBtReq only after its blast, so its answer tells nothing of the
// library's timing here.
#include <poll.h>

#include <algorithm>
#include <vector>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "bench_support.h"

namespace bench {
namespace {

constexpr int32_t kPowerPort = 10;
constexpr int32_t kRstPort = 11;
constexpr double kTimersMs = 100.0;
constexpr uint32_t kStream = 4000;  // answers in each blast: 200 ms of callback work
constexpr uint64_t kWorkNs = 50000; // the application's work per answer

void OpenUnderStream(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    std::vector<double> over_ms, turn_ms, per_turn, left;
    uint32_t round = 0;
    for (auto _ : state) {
        const uint64_t first = w.n.set_dev_name;
        const uint64_t end = first + kStream;
        const uint64_t want_open = w.n.open + 1;
        w.n.set_dev_name_work_ns = kWorkNs;
        // The sequence starts once the stream arrives, before any of it is
        // dispatched.
        pollfd p{w.hdl->QueueFd, POLLIN, 0};
        if (!LibBlast(kStream) || poll(&p, 1, 5000) != 1) {
            state.SkipWithError("the stream did not start");
            return;
        }
        const uint64_t want_port = w.n.port_ctrl + 5; // power down, up, reset pulse, up
        const bool opened = kbt_Open(w.hdl, kPowerPort, kRstPort, 0, 0, 0, round) == BT_OK;
        const uint64_t ret = NowNs();
        // Turns that do not wait: each one is the work of one round.
        uint64_t longest = 0, most = 0;
        const uint64_t deadline = ret + 20000000000ull;
        while ((w.n.set_dev_name < end || w.n.open < want_open) && NowNs() < deadline) {
            const uint64_t before = w.n.set_dev_name;
            const uint64_t t0 = NowNs();
            if (kbt_OnceLoop(w.hdl, 0) != BT_OK) break;
            longest = std::max(longest, NowNs() - t0);
            most = std::max(most, w.n.set_dev_name - before);
        }
        w.n.set_dev_name_work_ns = 0;
        if (!opened || w.n.open < want_open || w.n.set_dev_name < end ||
            w.n.port_ctrl != want_port) {
            state.SkipWithError("the open or the stream did not complete");
            return;
        }
        over_ms.push_back(static_cast<double>(w.n.port_ctrl_ns - ret) / 1e6 - kTimersMs);
        turn_ms.push_back(static_cast<double>(longest) / 1e6);
        per_turn.push_back(static_cast<double>(most));
        left.push_back(static_cast<double>(end - w.n.set_dev_name_at_port));
        state.SetIterationTime(static_cast<double>(NowNs() - ret) / 1e9);
        ++round;
        if (!SettleLib()) {
            state.SkipWithError("the peer does not answer");
            return;
        }
    }
    state.counters["over_timers_p50_ms"] = Median(over_ms);
    state.counters["over_timers_max_ms"] = *std::max_element(over_ms.begin(), over_ms.end());
    state.counters["stream_left_p50"] = Median(left);
    state.counters["longest_turn_max_ms"] = *std::max_element(turn_ms.begin(), turn_ms.end());
    state.counters["longest_turn_p50_ms"] = Median(turn_ms);
    state.counters["most_per_turn"] = *std::max_element(per_turn.begin(), per_turn.end());
    state.counters["bound_ms"] = (static_cast<double>(kbt::kTurnSliceNs) +
                                  kbt::kFramesPerTurn * static_cast<double>(kWorkNs)) /
                                 1e6;
}

} // namespace

void RegisterFairnessBenchmarks() {
    benchmark::RegisterBenchmark("fairness/open_under_stream", OpenUnderStream)
        ->Iterations(5)
        ->UseManualTime();
}

} // namespace bench
