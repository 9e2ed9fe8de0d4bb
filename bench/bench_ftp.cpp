// kbt_FtpPutData beside a bare write() of the same bytes to a new file in
// the same share directory, and the peak memory one push adds beyond the
// caller's buffer (measured in a fresh child process each time).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench_support.h"
#include "proc_mem.h"

namespace bench {
namespace {

// The remote name is GBK ("蓝牙文件传输测试.bin"), so a push converts it.
constexpr const char kRemote[] =
    "/remote/\xC0\xB6\xD1\xC0\xCE\xC4\xBC\xFE\xB4\xAB\xCA\xE4\xB2\xE2\xCA\xD4.bin";
// Where the library stages it: the share directory and the UTF-8 name.
constexpr const char kStaged[] =
    "/tmp/share/\xE8\x93\x9D\xE7\x89\x99\xE6\x96\x87\xE4\xBB\xB6\xE4\xBC\xA0\xE8\xBE\x93"
    "\xE6\xB5\x8B\xE8\xAF\x95.bin";
constexpr const char kBare[] = "/tmp/share/bare-write.bin";

std::vector<unsigned char> &Data(size_t size) {
    static std::vector<unsigned char> data;
    if (data.size() < size) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 131u);
    }
    return data;
}

bool BareWrite(uint32_t size) {
    const int fd = open(kBare, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, Data(size).data(), size);
    return close(fd) == 0 && ok;
}

// Both sides write a new file every time: the settle step, which is not
// timed, removes the file of the operation before.
void Put(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const auto size = static_cast<uint32_t>(state.range(0));
    Data(size);
    uint32_t pushes = 0;
    Paired(state,
           {{"lib",
             [size](uint32_t ctx) {
                 return kbt_FtpPutData(W().hdl, kRemote, Data(size).data(), size, ctx) == BT_OK;
             },
             [&pushes] {
                 // Now and then the peer is let catch up with the requests.
                 const bool synced = ++pushes % 64 != 0 || SyncLib();
                 return synced && (unlink(kStaged) == 0 || errno == ENOENT);
             }},
            {"bare", [size](uint32_t) { return BareWrite(size); },
             [] { return unlink(kBare) == 0 || errno == ENOENT; }}},
           1, size);
    unlink(kStaged);
    unlink(kBare);
    if (!SyncLib()) state.SkipWithError("peer does not answer");
}

void Peak(benchmark::State &state, bool lib) {
    BENCH_NEED_WORLD(state);
    const std::string size = std::to_string(state.range(0));
    double growth = 0;
    for (auto _ : state) {
        Child c = Spawn({"rss-put", size, lib ? "lib" : "bare"});
        auto r = Results(c);
        if (r["exit"] != 0 || r["ok"] != 1) {
            state.SkipWithError("the push in the child process failed");
            break;
        }
        growth = r["peak_growth_kib"];
        if (r["peak_reset"] != 1) state.counters["peak_from_ru_maxrss"] = 1;
    }
    state.counters["peak_growth_kib"] = growth;
}

} // namespace

void RegisterFtpBenchmarks() {
    for (int64_t size : {int64_t{1024}, int64_t{1} << 20, int64_t{25} << 20})
        benchmark::RegisterBenchmark("ftp/put", Put)->Arg(size)->UseManualTime();
    for (int64_t size : {int64_t{1} << 20, int64_t{25} << 20}) {
        benchmark::RegisterBenchmark("ftp/peak/lib", [](benchmark::State &s) { Peak(s, true); })
            ->Arg(size)
            ->Iterations(1);
        benchmark::RegisterBenchmark("ftp/peak/bare", [](benchmark::State &s) { Peak(s, false); })
            ->Arg(size)
            ->Iterations(1);
    }
}

} // namespace bench
