// Several threads make mixed requests on several handles while each handle's
// loop thread dispatches the peer's answers. The peer counts every request,
// the test every answer: none lost, none duplicated, none delivered to
// another handle, every Ctx back to the thread that sent it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "BtLibHdl.h"
#include "kbt_test.h"

using namespace kbttest;

namespace {

constexpr int kHandles = 3;
constexpr int kThreadsPerHandle = 3;
constexpr int kRequestsPerThread = 1000;

struct Answers {
    std::mutex mu;
    std::map<uint32_t, int> per_ctx; // Ctx -> times answered
    std::map<uint32_t, BtLibHdl *> hdl_of_ctx;
    std::atomic<int> total{0};
};
Answers *g_answers = nullptr;

void Answer(BtLibHdl *hdl, uint32_t ctx) {
    std::lock_guard<std::mutex> lock(g_answers->mu);
    ++g_answers->per_ctx[ctx];
    g_answers->hdl_of_ctx[ctx] = hdl;
    ++g_answers->total;
}

TEST(Stress, MixedRequestsOnSeveralHandlesLoseNothingAndCrossNothing) {
    KBT_REQUIRE_SANDBOX();
    Answers answers;
    g_answers = &answers;
    TestService svc;
    ASSERT_TRUE(svc.listening());
    std::atomic<int> requests_seen{0};
    // The peer answers every request with the answer of its identifier,
    // carrying the request's handle word and Ctx back.
    svc.onFrame([&](TestService &s, const Frame &f) {
        uint32_t id = f.id();
        switch (id) {
        case 13: // SetDevNameReq: Name[128], Hdl, Ctx
            ++requests_seen;
            s.answer(f.peer, 13, Bytes().i32(0).u32(f.word(128)).u32(f.word(132)));
            break;
        case 14: // GetDevNameReq: Hdl, Ctx
            ++requests_seen;
            s.answer(f.peer, 14, Bytes().i32(0).str("n", 128).u32(f.word(0)).u32(f.word(4)));
            break;
        case 15: // SetScanModeReq: Mode, Hdl, Ctx
            ++requests_seen;
            s.answer(f.peer, 15, Bytes().i32(0).u32(f.word(4)).u32(f.word(8)));
            break;
        case 19: // SppSendReq: Hdl, Ctx, Len, Data
            ++requests_seen;
            s.answer(f.peer, 19, Bytes().i32(0).u32(f.word(8)).u32(f.word(0)).u32(f.word(4)));
            break;
        default: break;
        }
    });

    SysCallback cb = EmptyCallbacks();
    cb.SetDevNameCb = [](BtLibHdl *h, int, uint32_t ctx) { Answer(h, ctx); };
    cb.GetDevNameCb = [](BtLibHdl *h, const char *, int, uint32_t ctx) { Answer(h, ctx); };
    cb.SetScanModeCb = [](BtLibHdl *h, int, uint32_t ctx) { Answer(h, ctx); };
    cb.SppSendCb = [](BtLibHdl *h, int, int, uint32_t ctx) { Answer(h, ctx); };

    BtLibHdl *hdls[kHandles];
    for (auto &h : hdls) {
        h = CreateHdl(1, &cb);
        ASSERT_NE(h, nullptr);
    }
    const int total = kHandles * kThreadsPerHandle * kRequestsPerThread;

    std::atomic<bool> done{false};
    std::vector<std::thread> loops;
    for (BtLibHdl *h : hdls)
        loops.emplace_back([&, h] {
            while (!done)
                kbt_OnceLoop(h, 20);
        });

    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int hi = 0; hi < kHandles; ++hi)
        for (int t = 0; t < kThreadsPerHandle; ++t)
            senders.emplace_back([&, hi, t] {
                BtLibHdl *h = hdls[hi];
                const uint8_t data[64] = {1, 2, 3};
                for (int i = 0; i < kRequestsPerThread; ++i) {
                    uint32_t ctx = static_cast<uint32_t>((hi << 24) | (t << 16) | i);
                    auto request = [&] {
                        switch (i % 4) {
                        case 0: return kbt_SetDevName(h, "stress", ctx);
                        case 1: return kbt_GetDevName(h, ctx);
                        case 2: return kbt_SetScanMode(h, 1, ctx);
                        default: return kbt_SppSend(h, data, sizeof data, ctx);
                        }
                    };
                    // A request is refused when the peer has taken nothing
                    // for the queue's send wait (a loaded machine); it is
                    // made again, and must then arrive once, not twice.
                    if (!WaitFor([&] { return request() == BT_OK; }, 30000)) ++refused;
                }
            });
    for (auto &s : senders)
        s.join();

    EXPECT_TRUE(WaitFor([&] { return answers.total.load() >= total; }, 30000));
    // One more request per handle, made after all the others: its answer
    // comes after theirs on the same queue, so once it is in, a duplicate of
    // any earlier answer would have been delivered too.
    auto marker = [](int hi) { return static_cast<uint32_t>((hi << 24) | 0xFFFFFF); };
    for (int hi = 0; hi < kHandles; ++hi)
        EXPECT_EQ(kbt_GetDevName(hdls[hi], marker(hi)), BT_OK);
    EXPECT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(answers.mu);
            for (int hi = 0; hi < kHandles; ++hi)
                if (answers.per_ctx.count(marker(hi)) == 0) return false;
            return true;
        },
        30000));
    done = true;
    for (auto &l : loops)
        l.join();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(requests_seen.load(), total + kHandles);
    EXPECT_EQ(answers.total.load(), total + kHandles);
    ASSERT_EQ(answers.per_ctx.size(), static_cast<size_t>(total + kHandles));
    for (const auto &[ctx, n] : answers.per_ctx) {
        EXPECT_EQ(n, 1) << std::hex << ctx;
        EXPECT_EQ(answers.hdl_of_ctx[ctx], hdls[ctx >> 24]) << std::hex << ctx;
    }
    for (auto &h : hdls)
        kbt_DelHdl(&h);
    g_answers = nullptr;
}

} // namespace
