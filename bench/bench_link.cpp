// The service link: request send path, round trip, dispatch, SPP
// throughput and heap allocations, each beside the same work done with
// bare nanomsg on an NN_PAIR socket between the same two processes.
//
// Contenders named "queue" send the library's frame, or take the answers,
// through the queue service alone (PipeQ_SendItem / PipeQ_RecvItem on the
// handle's own queue), and "sendmsg" through kbt_SendMsg, so that the gap
// between the library and bare nanomsg splits into the request function,
// the framing with its record, or the loop turn with the dispatcher, and the
// transport beneath them.
#include <nanomsg/nn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BtLibHdl.h"
#include "alloc_count.h"
#include "bench_support.h"
#include "floor.h"
#include "kdlt.h"
#include "pipeq.h"
#include "sys.h"

namespace bench {
namespace {

constexpr const char *kName = "bench-device-name";
constexpr uint32_t kBlast = 2000;     // messages per allocation-count blast
constexpr uint32_t kWaiting = 150;    // answers waiting per dispatch iteration
constexpr uint32_t kSppBlocks = 500;  // blocks per throughput iteration
constexpr uint32_t kAllocOps = 2000;  // operations per allocation count
constexpr uint32_t kAllocChunk = 250; // of them between two settle steps
static_assert(kAllocOps % kAllocChunk == 0, "whole chunks");
constexpr uint32_t kBurst = 16; // paced sends between two pings

unsigned char g_spp_data[kSppData];

// ---- Frames for the bare and queue rows, built once ----
// Building the frame is part of what the library does per request, not of
// the limit. The queue and sendmsg rows send them in place, as the library
// sends its requests, so each has the room for the framing in front of it.
struct Frames {
    alignas(8) unsigned char name_room[kbt::kSendRoom + kHdrLen + sizeof(msg::SetDevNameReq)];
    unsigned char name_answer[kHdrLen + sizeof(msg::SetDevNameReq)];
    alignas(8) unsigned char spp_room[kbt::kSendRoom + kHdrLen + sizeof(msg::SppSendReq)];
    unsigned char *const name = name_room + kbt::kSendRoom;
    unsigned char *const spp = spp_room + kbt::kSendRoom;
    unsigned char spp_answer[kHdrLen + sizeof(msg::SppSendReq)];
    unsigned char blast_small[kHdrLen + 8];
    unsigned char blast_large[kHdrLen + 8];
    uint32_t name_len, spp_len, blast_len;
    Frames() {
        for (uint32_t i = 0; i < kSppData; ++i)
            g_spp_data[i] = static_cast<unsigned char>(i * 7u);
        name_len = SetDevNameFrame(name, kName, kBareHdl, 0);
        SetDevNameFrame(name_answer, kName, kBareHdl, kAnswerBit);
        spp_len = SppSendFrame(spp, g_spp_data, kSppData, kBareHdl, 0);
        SppSendFrame(spp_answer, g_spp_data, kSppData, kBareHdl, kAnswerBit);
        blast_len = HdlCtxFrame(blast_small, Id::GetDevName, kBareHdl, kBlast);
        HdlCtxFrame(blast_large, Id::GetDevName, kBareHdl, kBlast | kBlastLarge);
    }
};
Frames *g_f = nullptr;

// ---- One operation of each kind ----

bool LibSetDevName(uint32_t ctx) { return kbt_SetDevName(W().hdl, kName, ctx) == BT_OK; }
bool LibSppSend(uint32_t ctx) { return kbt_SppSend(W().hdl, g_spp_data, kSppData, ctx) == BT_OK; }
bool BareSend(const unsigned char *f, uint32_t len) { return nn_send(W().bare, f, len, 0) >= 0; }
bool QueueSend(unsigned char *f, uint32_t len) {
    return PipeQ_SendInPlace(W().hdl->QueueHdl, f, len, 0) != 0;
}
// The library's framing and send (kbt_SendMsg in place, with its one
// record) of a payload built once: the request function's own work is what
// lib adds.
bool SendMsg(unsigned char *frame, uint32_t len) {
    return kbt_SendMsgInPlace(W().hdl->QueueHdl, Get32(frame, 0), 1, frame + kHdrLen,
                              len - kHdrLen) != 0;
}

bool LibRoundTrip(bool spp, uint32_t i) {
    World &w = W();
    uint64_t *count = spp ? &w.n.spp_send : &w.n.set_dev_name;
    const uint64_t want = *count + 1;
    return (spp ? LibSppSend(kAnswerBit | i) : LibSetDevName(kAnswerBit | i)) &&
           WaitCount(count, want);
}

bool BareRoundTrip(const unsigned char *f, uint32_t len) {
    unsigned char buf[4096];
    return BareSend(f, len) && BareRecv(buf, sizeof buf) > 0;
}

// Send, wait for the queue's descriptor, take the answer.
bool QueueRoundTrip(const unsigned char *f, uint32_t len) {
    World &w = W();
    if (PipeQ_SendItem(w.hdl->QueueHdl, f, len, 0) == 0) return false;
    unsigned char buf[4096];
    for (;;) {
        pollfd p{w.hdl->QueueFd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        uint32_t got = 0;
        if (PipeQ_RecvItem(w.hdl->QueueHdl, buf, sizeof buf, &got, nullptr) != 0 && got > 0)
            return true;
    }
}

bool LibDispatch(bool large) {
    World &w = W();
    uint64_t *count = large ? &w.n.get_dev_name : &w.n.set_dev_name;
    const uint64_t want = *count + kBlast;
    return LibBlast(kBlast | (large ? kBlastLarge : 0)) && WaitCount(count, want);
}

bool BareDispatch(bool large) {
    if (!BareSend(large ? g_f->blast_large : g_f->blast_small, g_f->blast_len)) return false;
    unsigned char buf[4096];
    for (uint32_t i = 0; i < kBlast; ++i)
        if (BareRecv(buf, sizeof buf) <= 0) return false;
    return true;
}

// ---- Receiver-bound dispatch ----
// Before each drain, outside the clock, the peer sends kWaiting answers and
// reports when it has; after a short pause for them to reach this process,
// they wait in the receiving socket when the clock starts, so the figure is
// the receiver's rate alone. Each contender's answers are drained before the
// next contender asks for its own (the library's and the queue's share one
// channel).
bool PeerSent() {
    if (ReadLine(W().peer) != "sent") return false;
    const uint64_t until = NowNs() + 2000000; // 2 ms
    while (NowNs() < until) {
    }
    return true;
}

uint32_t WaitingCtx(bool large) { return kWaiting | kBlastReport | (large ? kBlastLarge : 0); }

uint64_t g_lib_want = 0;
bool ArmLib(bool large) {
    World &w = W();
    g_lib_want = (large ? w.n.get_dev_name : w.n.set_dev_name) + kWaiting;
    return LibBlast(WaitingCtx(large)) && PeerSent();
}
// ArmLib through kbt_GetDevName: the request is in the handle's in-flight
// table while its answers come, and the last GetDevNameRsp of the blast is
// its own, as an answer to a request is dispatched on a terminal. For the
// instruction counts (a few dozen rounds); the timed rows arm thousands of
// times, and the 24-byte blasts never answer the request itself.
bool ArmLibTracked(bool large) {
    World &w = W();
    g_lib_want = (large ? w.n.get_dev_name : w.n.set_dev_name) + kWaiting;
    return kbt_GetDevName(w.hdl, WaitingCtx(large)) == BT_OK && PeerSent();
}
bool DrainLib(bool large) {
    World &w = W();
    return WaitCount(large ? &w.n.get_dev_name : &w.n.set_dev_name, g_lib_want);
}

// The same answers taken with PipeQ_RecvItem in a loop: the transport's part
// of the library's figure, without the loop turn, the records and the
// dispatcher. The request goes out through the queue too, so that it is not
// left in the handle's in-flight table (its answers never reach the
// dispatcher).
bool ArmQueue(bool large) {
    World &w = W();
    unsigned char f[64];
    const uint32_t len = HdlCtxFrame(f, Id::GetDevName, w.hdl->HdlWord, WaitingCtx(large));
    return PipeQ_SendItem(w.hdl->QueueHdl, f, len, 0) != 0 && PeerSent();
}
bool DrainQueue() {
    alignas(8) unsigned char buf[4096];
    const uint64_t deadline = NowNs() + 5000000000ull;
    for (uint32_t got = 0; got < kWaiting;) {
        uint32_t len = 0;
        if (PipeQ_RecvItem(W().hdl->QueueHdl, buf, sizeof buf, &len, nullptr) != 0 && len > 0)
            ++got;
        else if (NowNs() > deadline)
            return false;
    }
    return true;
}

bool ArmBare(bool large) {
    unsigned char f[64];
    const uint32_t len = HdlCtxFrame(f, Id::GetDevName, kBareHdl, WaitingCtx(large));
    return BareSend(f, len) && PeerSent();
}
bool DrainBare() {
    unsigned char buf[4096];
    for (uint32_t i = 0; i < kWaiting; ++i)
        if (BareRecv(buf, sizeof buf) <= 0) return false;
    return true;
}

void Dispatch(benchmark::State &state, bool large) {
    BENCH_NEED_WORLD(state);
    Paired(state,
           {{"lib", [large](uint32_t) { return DrainLib(large); }, nullptr,
             [large] { return ArmLib(large); }},
            {"queue", [](uint32_t) { return DrainQueue(); }, nullptr,
             [large] { return ArmQueue(large); }},
            {"bare", [](uint32_t) { return DrainBare(); }, nullptr,
             [large] { return ArmBare(large); }}},
           1, kWaiting);
}

// ---- The floor: a Unix-socket round trip of the same sizes ----
int g_unix = -1;
bool UnixRoundTrip() {
    unsigned char buf[256];
    return write(g_unix, g_f->name, g_f->name_len) == static_cast<ssize_t>(g_f->name_len) &&
           read(g_unix, buf, sizeof buf) == 24;
}

void Floor(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    if (g_unix < 0) {
        g_unix = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kUnixEchoPath);
        if (g_unix < 0 || connect(g_unix, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            state.SkipWithError("no Unix echo socket at the peer");
            for (auto _ : state) {
            }
            return;
        }
    }
    const Frames *f = g_f;
    Paired(state, {{"unix", [](uint32_t) { return UnixRoundTrip(); }, nullptr},
                   {"bare", [f](uint32_t) { return BareRoundTrip(f->name_answer, f->name_len); },
                    nullptr}});
}

// ---- Benchmarks ----

// The two log records that one kbt_SetDevName writes, with the library's
// formats and arguments, on its context and with the same backend setting,
// held and written together as a request does.
void Records(benchmark::State &state) {
    BENCH_NEED_WORLD(state);
    const int ctx = kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1);
    uint32_t i = 0;
    for (auto _ : state) {
        kdlt_HoldBegin();
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "sys", "kbt_SendMsg", 27, "Req Send Done,Id=%d,Type=%d",
                 13, 1);
        kdlt_Log(ctx, KDLT_LEVEL_INFO, 0, "BtLib_api", "kbt_SetDevName", 88,
                 "SetDevName,Hdl=0x%x,Name=%s,Ctx=0x%x", 0x401u, kName, i++);
        kdlt_HoldEnd();
        benchmark::ClobberMemory();
    }
}

// Allocations of the whole process per operation, over kAllocOps of them.
template <class Op> void Allocs(benchmark::State &state, bool lib, Op op) {
    BENCH_NEED_WORLD(state);
    for (uint32_t i = 0; i < 64; ++i)
        op(i);
    if (!(lib ? SettleLib() : SyncBare())) state.SkipWithError(SyncFailure());
    uint64_t total = 0;
    for (auto _ : state) {
        // In chunks that the handle's in-flight table holds, settled outside
        // the count: the peer drains these requests and answers them only
        // when asked, and a full table refuses the next request.
        for (uint32_t done = 0; done < kAllocOps; done += kAllocChunk) {
            bool ok = true;
            AllocCountStart();
            for (uint32_t i = done; i < done + kAllocChunk && ok; ++i)
                ok = op(i);
            total += AllocCountStop();
            if (!ok) {
                state.SkipWithError("operation failed");
                return;
            }
            if (!(lib ? SettleLib() : SyncBare())) {
                state.SkipWithError(SyncFailure());
                return;
            }
        }
    }
    if (!(lib ? SettleLib() : SyncBare())) state.SkipWithError(SyncFailure());
    state.counters["allocs_per_op"] =
        static_cast<double>(total) / static_cast<double>(state.iterations() * kAllocOps);
}

using Fn = std::function<void(benchmark::State &)>;

// A paired benchmark over the fixture.
void RegPaired(const std::string &name, std::vector<Contender> cs, uint32_t burst = 1,
               double units = 0) {
    benchmark::RegisterBenchmark(name.c_str(), [cs, burst, units](benchmark::State &s) {
        BENCH_NEED_WORLD(s);
        Paired(s, cs, burst, units);
    })->UseManualTime();
}

void RegAlloc(const std::string &name, Fn fn) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Iterations(1);
}

} // namespace

void RegisterLinkBenchmarks() {
    g_f = new Frames;
    const Frames *f = g_f;
    const std::function<bool()> lib_sync = SyncLib, lib_settle = SettleLib, bare_sync = SyncBare;

    // Request send path, one call timed at a time; a ping after every
    // kBurst calls lets the peer catch up, so that no call waits for room
    // towards it (the back-to-back case is the throughput figure).
    RegPaired("send/SetDevName",
              {{"lib", LibSetDevName, lib_settle},
               {"sendmsg", [f](uint32_t) { return SendMsg(f->name, f->name_len); }, lib_sync},
               {"queue", [f](uint32_t) { return QueueSend(f->name, f->name_len); }, lib_sync},
               {"bare", [f](uint32_t) { return BareSend(f->name, f->name_len); }, bare_sync}},
              kBurst);
    benchmark::RegisterBenchmark("send/SetDevName/records", Records);
    RegPaired("send/SppSend3072",
              {{"lib", LibSppSend, lib_settle},
               {"sendmsg", [f](uint32_t) { return SendMsg(f->spp, f->spp_len); }, lib_sync},
               {"queue", [f](uint32_t) { return QueueSend(f->spp, f->spp_len); }, lib_sync},
               {"bare", [f](uint32_t) { return BareSend(f->spp, f->spp_len); }, bare_sync}},
              kBurst);

    // Round trips: request, answer, callback (lib) or receive (queue, bare).
    RegPaired(
        "roundtrip/SetDevName",
        {{"lib", [](uint32_t i) { return LibRoundTrip(false, i); }, nullptr},
         {"queue", [f](uint32_t) { return QueueRoundTrip(f->name_answer, f->name_len); }, nullptr},
         {"bare", [f](uint32_t) { return BareRoundTrip(f->name_answer, f->name_len); }, nullptr}});
    RegPaired(
        "roundtrip/SppSend3072",
        {{"lib", [](uint32_t i) { return LibRoundTrip(true, i); }, nullptr},
         {"queue", [f](uint32_t) { return QueueRoundTrip(f->spp_answer, f->spp_len); }, nullptr},
         {"bare", [f](uint32_t) { return BareRoundTrip(f->spp_answer, f->spp_len); }, nullptr}});

    // Dispatch, receiver-bound: kWaiting answers already waiting, drained
    // and called back (lib) or received (bare); SetDevNameRsp (24-byte
    // frames) and GetDevNameRsp (152-byte frames).
    for (bool large : {false, true}) {
        benchmark::RegisterBenchmark(
            (std::string("dispatch/") + (large ? "GetDevNameRsp152" : "SetDevNameRsp24")).c_str(),
            [large](benchmark::State &s) { Dispatch(s, large); })
            ->UseManualTime();
    }

    // The floor beneath the transport: a Unix-socket round trip of the same
    // sizes to the same peer process, beside the bare nanomsg one.
    benchmark::RegisterBenchmark("floor/roundtrip", Floor)->UseManualTime();

    // SPP throughput: kSppBlocks blocks back to back, then a ping, so the
    // time ends when the peer has taken the last block.
    auto spp_batch = [](bool lib) {
        const Frames *fr = g_f;
        return [lib, fr](uint32_t) {
            for (uint32_t b = 0; b < kSppBlocks; ++b)
                if (!(lib ? LibSppSend(b) : BareSend(fr->spp, fr->spp_len))) return false;
            return lib ? SyncLib() : SyncBare();
        };
    };
    RegPaired("spp_throughput",
              {{"lib", spp_batch(true), lib_settle}, {"bare", spp_batch(false), nullptr}}, 1,
              static_cast<double>(kSppBlocks) * kSppData);

    // Heap allocations per operation, whole process.
    RegAlloc("alloc/send/SetDevName/lib",
             [](benchmark::State &s) { Allocs(s, true, LibSetDevName); });
    RegAlloc("alloc/send/SetDevName/bare", [f](benchmark::State &s) {
        Allocs(s, false, [f](uint32_t) { return BareSend(f->name, f->name_len); });
    });
    RegAlloc("alloc/send/SppSend3072/lib",
             [](benchmark::State &s) { Allocs(s, true, LibSppSend); });
    RegAlloc("alloc/send/SppSend3072/bare", [f](benchmark::State &s) {
        Allocs(s, false, [f](uint32_t) { return BareSend(f->spp, f->spp_len); });
    });
    RegAlloc("alloc/roundtrip/SetDevName/lib", [](benchmark::State &s) {
        Allocs(s, true, [](uint32_t i) { return LibRoundTrip(false, i); });
    });
    RegAlloc("alloc/roundtrip/SetDevName/bare", [f](benchmark::State &s) {
        Allocs(s, false, [f](uint32_t) { return BareRoundTrip(f->name_answer, f->name_len); });
    });
    // Per dispatched message: one blast of kBlast answers counts as kBlast
    // operations, so its trigger request adds 1/kBlast on both sides.
    for (bool large : {false, true}) {
        const std::string tag = large ? "GetDevNameRsp152" : "SetDevNameRsp24";
        RegAlloc("alloc/dispatch/" + tag + "/lib", [large](benchmark::State &s) {
            Allocs(s, true, [large](uint32_t i) { return i % kBlast != 0 || LibDispatch(large); });
        });
        RegAlloc("alloc/dispatch/" + tag + "/bare", [large](benchmark::State &s) {
            Allocs(s, false,
                   [large](uint32_t i) { return i % kBlast != 0 || BareDispatch(large); });
        });
    }
}

// ---- Instruction counts (bench/run under callgrind) ----
// One path run `rounds` times with callgrind's collection on around the
// measured calls only: the settle steps, the peer's arming and the pauses
// for the answers to arrive are outside it. bench/run runs it for two
// numbers of rounds and takes the difference, so the set-up cancels, and
// reads the calling thread's count (--separate-threads=yes).
namespace {

bool ArmPaused(const std::function<bool()> &arm) {
    if (!arm()) return false;
    // Under valgrind the peer's answers take their time to reach the
    // receiving socket: wait for them outside the collection.
    usleep(50000);
    return true;
}

} // namespace

int RunInstr(const char *path, uint32_t rounds) {
    World &w = W();
    if (!w.ok) {
        std::fprintf(stderr, "instr: no fixture: %s\n", w.error.c_str());
        return 1;
    }
    g_f = new Frames;
    const Frames *f = g_f;
    const std::string p = path;
    std::function<bool(uint32_t)> op;
    std::function<bool()> settle = SyncLib, arm;
    uint32_t per_round = kBurst;
    if (p == "send/lib")
        op = LibSetDevName, settle = SettleLib;
    else if (p == "send/sendmsg")
        op = [f](uint32_t) { return SendMsg(f->name, f->name_len); };
    else if (p == "send/queue")
        op = [f](uint32_t) { return QueueSend(f->name, f->name_len); };
    else if (p == "send/bare")
        op = [f](uint32_t) { return BareSend(f->name, f->name_len); }, settle = SyncBare;
    else if (p == "dispatch/lib")
        op = [](uint32_t) { return DrainLib(true); }, arm = [] { return ArmLibTracked(true); };
    else if (p == "dispatch/queue")
        op = [](uint32_t) { return DrainQueue(); }, arm = [] { return ArmQueue(true); };
    else if (p == "dispatch/bare")
        op = [](uint32_t) { return DrainBare(); }, arm = [] { return ArmBare(true); };
    else if (p == "spp/lib")
        op = LibSppSend, settle = SettleLib;
    else if (p == "spp/queue")
        op = [f](uint32_t) { return QueueSend(f->spp, f->spp_len); };
    else if (p == "spp/bare")
        op = [f](uint32_t) { return BareSend(f->spp, f->spp_len); }, settle = SyncBare;
    else if (p == "dispatch24/lib")
        op = [](uint32_t) { return DrainLib(false); }, arm = [] { return ArmLibTracked(false); };
    else if (p == "dispatch24/queue")
        op = [](uint32_t) { return DrainQueue(); }, arm = [] { return ArmQueue(false); };
    else if (p == "dispatch24/bare")
        op = [](uint32_t) { return DrainBare(); }, arm = [] { return ArmBare(false); };
    else {
        std::fprintf(stderr, "instr: unknown path %s\n", path);
        return 2;
    }
    if (arm) per_round = 1;
    uint32_t ctx = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        if (arm && !ArmPaused(arm)) return 1;
        CALLGRIND_TOGGLE_COLLECT;
        bool ok = true;
        for (uint32_t i = 0; i < per_round && ok; ++i)
            ok = op(ctx++);
        CALLGRIND_TOGGLE_COLLECT;
        if (!ok) {
            std::fprintf(stderr, "instr: %s failed\n", path);
            return 1;
        }
        if (!arm && !settle()) return 1;
    }
    // Operations per round: kBurst calls, or kWaiting answers drained.
    std::printf("%u\n", arm ? kWaiting : kBurst);
    return 0;
}

} // namespace bench
