// Scale: SetDevName round trips with 1, 8 and 64 handles in one client
// process (in turn), and with 1, 4 and 16 client processes of one handle
// each (all at once), on the one service of the fixture. Each client is a
// fresh process, so its memory is its own.
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr long kHandleRequests = 2000;
constexpr long kProcRequests = 1000;

void Handles(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const std::string count = std::to_string(state.range(0));
    std::map<std::string, double> r;
    for (auto _ : state) {
        Child c = Spawn({"handles", count, std::to_string(kHandleRequests)});
        r = Results(c);
        if (r["exit"] != 0) {
            state.SkipWithError("the client process failed");
            break;
        }
    }
    for (const char *key : {"rt_p50_us", "cpu_us_per_req", "rss_kib_per_handle", "rss_kib"})
        state.counters[key] = r[key];
}

void Procs(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const auto count = static_cast<size_t>(state.range(0));
    std::vector<double> p50, cpu, rss;
    double wall_s = 0;
    for (auto _ : state) {
        std::vector<Child> kids;
        bool ok = true;
        for (size_t i = 0; i < count; ++i)
            kids.push_back(Spawn({"client", std::to_string(kProcRequests)}));
        for (Child &k : kids)
            ok = ReadLine(k) == "ready" && ok;
        const uint64_t t0 = NowNs();
        for (Child &k : kids)
            ok = WriteLine(k, "go") && ok;
        p50.clear();
        cpu.clear();
        rss.clear();
        for (Child &k : kids) {
            auto r = Results(k);
            ok = r["exit"] == 0 && ok;
            p50.push_back(r["rt_p50_us"]);
            cpu.push_back(r["cpu_us_per_req"]);
            rss.push_back(r["rss_kib"]);
        }
        wall_s = static_cast<double>(NowNs() - t0) / 1e9;
        if (!ok) {
            state.SkipWithError("a client process failed");
            break;
        }
    }
    auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v)
            s += x;
        return v.empty() ? 0 : s / static_cast<double>(v.size());
    };
    state.counters["rt_p50_us"] = Median(p50);
    state.counters["cpu_us_per_req"] = mean(cpu);
    state.counters["rss_kib"] = mean(rss);
    if (wall_s > 0)
        state.counters["req_per_s"] = static_cast<double>(count * kProcRequests) / wall_s;
}

} // namespace

void RegisterScaleBenchmarks() {
    benchmark::RegisterBenchmark("scale/handles", Handles)
        ->Arg(1)
        ->Arg(8)
        ->Arg(64)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scale/procs", Procs)
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

} // namespace bench
