// Scale: SetDevName round trips with 1, 8 and 64 handles in one client
// process (in turn), and with 1, 4 and 16 client processes of one handle
// each (all at once), on the one service of the fixture, each beside the
// same number of bare nanomsg clients (NN_PAIR sockets, the frame built
// once) on the same service. Each client is a fresh process, so its memory
// is its own.
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {
namespace {

constexpr long kHandleRequests = 2000;
constexpr long kProcRequests = 1000;

double Mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Starts the clients, lets them all go at once and collects their results:
// the median of their round-trip medians, their mean CPU per request and
// resident size, and the requests per second of all together.
bool RunClients(std::vector<Child> kids, long requests, std::map<std::string, double> &out) {
    bool ok = true;
    for (Child &k : kids)
        ok = ReadLine(k) == "ready" && ok;
    const uint64_t t0 = NowNs();
    for (Child &k : kids)
        ok = WriteLine(k, "go") && ok;
    std::vector<double> p50, cpu, rss;
    for (Child &k : kids) {
        auto r = Results(k);
        ok = r["exit"] == 0 && ok;
        p50.push_back(r["rt_p50_us"]);
        cpu.push_back(r["cpu_us_per_req"]);
        rss.push_back(r["rss_kib"]);
    }
    const double wall_s = static_cast<double>(NowNs() - t0) / 1e9;
    out["rt_p50_us"] = Median(p50);
    out["cpu_us_per_req"] = Mean(cpu);
    out["rss_kib"] = Mean(rss);
    out["req_per_s"] =
        wall_s > 0 ? static_cast<double>(kids.size()) * static_cast<double>(requests) / wall_s : 0;
    return ok;
}

// The library's clients and the bare clients at the same count, one after
// the other in each repetition, against the same service.
void Handles(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const std::string count = std::to_string(state.range(0));
    std::map<std::string, double> lib, bare;
    for (auto _ : state) {
        Child c = Spawn({"handles", count, std::to_string(kHandleRequests)});
        lib = Results(c);
        std::vector<Child> kids;
        kids.push_back(Spawn({"bare-client", "1", count, std::to_string(kHandleRequests)}));
        if (lib["exit"] != 0 || !RunClients(std::move(kids), kHandleRequests, bare)) {
            state.SkipWithError("a client process failed");
            break;
        }
    }
    for (const char *key : {"rt_p50_us", "cpu_us_per_req", "rss_kib_per_handle", "rss_kib"})
        state.counters[std::string("lib_") + key] = lib[key];
    for (const char *key : {"rt_p50_us", "cpu_us_per_req", "rss_kib"})
        state.counters[std::string("bare_") + key] = bare[key];
}

void Procs(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const auto count = static_cast<size_t>(state.range(0));
    std::map<std::string, double> lib, bare;
    for (auto _ : state) {
        std::vector<Child> kids, bare_kids;
        for (size_t i = 0; i < count; ++i)
            kids.push_back(Spawn({"client", std::to_string(kProcRequests)}));
        const bool lib_ok = RunClients(std::move(kids), kProcRequests, lib);
        for (size_t i = 0; i < count; ++i)
            bare_kids.push_back(
                Spawn({"bare-client", std::to_string(i + 1), "1", std::to_string(kProcRequests)}));
        const bool bare_ok = RunClients(std::move(bare_kids), kProcRequests, bare);
        if (!lib_ok || !bare_ok) {
            state.SkipWithError("a client process failed");
            break;
        }
    }
    for (const char *key : {"rt_p50_us", "cpu_us_per_req", "rss_kib", "req_per_s"}) {
        state.counters[std::string("lib_") + key] = lib[key];
        state.counters[std::string("bare_") + key] = bare[key];
    }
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
