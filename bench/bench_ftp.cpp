// kbt_FtpPutData beside a bare write() of the same bytes to a new file in
// the same share directory followed by the same push request (FtpPushReq,
// 1032 bytes, sent with bare nanomsg), and the peak memory one push adds
// beyond the caller's buffer (measured in a fresh child process each time).
// The share directory is the one of TL.INI; bench/run runs these once with
// it on tmpfs and once on a disk file system, and the benchmark's name says
// which (from statfs).
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <nanomsg/nn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ShareDir.h"
#include "bench_support.h"
#include "proc_mem.h"
#include "sys.h"

namespace bench {
namespace {

// The remote name is GBK ("蓝牙文件传输测试.bin"), so a push converts it.
constexpr const char kRemote[] =
    "/remote/\xC0\xB6\xD1\xC0\xCE\xC4\xBC\xFE\xB4\xAB\xCA\xE4\xB2\xE2\xCA\xD4.bin";
// The UTF-8 name the library stages it under, in the share directory.
constexpr const char kStagedName[] =
    "\xE8\x93\x9D\xE7\x89\x99\xE6\x96\x87\xE4\xBB\xB6\xE4\xBC\xA0\xE8\xBE\x93"
    "\xE6\xB5\x8B\xE8\xAF\x95.bin";
std::string g_staged, g_bare;
unsigned char g_push[kHdrLen + sizeof(msg::FtpPushReq)];

// The share directory's file system, for the benchmark's name.
std::string ShareFs() {
    struct statfs st;
    const char *dir = kbt_GetFTPLocalDir();
    if (dir[0] == '\0' || statfs(dir, &st) != 0) return "unknown";
    if (st.f_type == 0x01021994) return "tmpfs";
    if (st.f_type == 0xEF53) return "ext4";
    char hex[24];
    std::snprintf(hex, sizeof hex, "fs%lx", static_cast<unsigned long>(st.f_type));
    return hex;
}

std::vector<unsigned char> &Data(size_t size) {
    static std::vector<unsigned char> data;
    if (data.size() < size) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 131u);
    }
    return data;
}

// The limit: the same bytes into a new file, then the same request.
bool BareWrite(uint32_t size) {
    const int fd = open(g_bare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, Data(size).data(), size);
    return close(fd) == 0 && ok && nn_send(W().bare, g_push, sizeof g_push, 0) >= 0;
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
                 const bool synced = ++pushes % 64 != 0 || SettleLib();
                 return synced && (unlink(g_staged.c_str()) == 0 || errno == ENOENT);
             }},
            {"bare", [size](uint32_t) { return BareWrite(size); },
             [&pushes] {
                 const bool synced = pushes % 64 != 0 || SyncBare();
                 return synced && (unlink(g_bare.c_str()) == 0 || errno == ENOENT);
             }}},
           1, size);
    unlink(g_staged.c_str());
    unlink(g_bare.c_str());
    if (!SettleLib()) state.SkipWithError(SyncFailure());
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
    const std::string dir = kbt_GetFTPLocalDir();
    g_staged = dir + kStagedName;
    g_bare = dir + "bare-write.bin";
    msg::FtpPushReq push;
    std::memset(&push, 'p', sizeof push);
    PutFrame(g_push, Id::FtpPush, msg::kTypeReq, push);
    const std::string fs = ShareFs();
    for (int64_t size : {int64_t{1024}, int64_t{1} << 20, int64_t{25} << 20})
        benchmark::RegisterBenchmark(("ftp/put/" + fs).c_str(), Put)->Arg(size)->UseManualTime();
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
