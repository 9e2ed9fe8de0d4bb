// A continuous stream does not starve the loop: a service in another
// process streams SPP data at a handle faster than its callback takes it,
// and the open sequence's 50 ms steps still run while the stream goes on;
// every block arrives, once and in order.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kbt_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using kbttest::Bytes;

constexpr const char *kRoleVar = "LOOP_FAIRNESS_ROLE";
constexpr uint32_t kIdCreatHdl = 2;
constexpr uint32_t kIdSppData = 20;
constexpr uint32_t kTypeNotify = 2;
constexpr int kPowerPort = 7;
// Blocks of the stream, and the time the application's callback spends on
// each: together far longer than one step of the open sequence.
constexpr uint32_t kBlocks = 20000;
constexpr auto kBlockWork = std::chrono::microseconds(50);

// "streamer": a service that, once a handle announces itself, sends it
// kBlocks SPP data blocks numbered 0, 1, ... as fast as the queue takes
// them, and then serves until it is killed.
int RunStreamer() {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, "ipc:///tmp/kbt_ipc", 0, &fd, 0, 0) == 0) return 2;
    uint8_t buf[PIPEQ_ITEM_MAX];
    uint32_t peer = 0, hdl = 0;
    while (peer == 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        uint32_t len = 0, from = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, &from) != 0 && len > 0) {
            kbttest::Frame f;
            f.bytes.assign(buf, buf + len);
            if (f.id() == kIdCreatHdl) {
                peer = from;
                hdl = f.word(4);
            }
        }
    }
    for (uint32_t i = 0; i < kBlocks; ++i) {
        const Bytes payload = Bytes().u32(hdl).i32(4).u32(i);
        const Bytes frame = Bytes()
                                .u32(kIdSppData)
                                .u32(kTypeNotify)
                                .u32(static_cast<uint32_t>(payload.size()))
                                .raw(payload.vec().data(), payload.size());
        // A refused block is never delivered, so it is sent again.
        while (PipeQ_SendItem(q, frame.vec().data(), static_cast<uint32_t>(frame.size()), peer) ==
               0) {
            uint32_t len = 0;
            PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr);
            std::this_thread::yield();
        }
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        uint32_t len = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0 && len > 0) {
        }
    }
}

const int kChildRole = [] {
    const char *role = getenv(kRoleVar);
    if (!role) return 0;
    if (std::string(role) == "streamer") _exit(RunStreamer());
    _exit(1);
}();

// What the callbacks saw; they run on the loop thread only.
struct Seen {
    uint32_t blocks = 0;       // blocks delivered so far
    uint32_t out_of_order = 0; // blocks whose number was not the next one
    long power_high_at = -1;   // blocks delivered when the power line went up
    Clock::time_point opened;
    Clock::time_point power_high;
};
Seen g_seen;

void OnSppData(BtLibHdl *, const void *data, int len) {
    uint32_t n = ~0u;
    if (len == 4) std::memcpy(&n, data, 4);
    if (n != g_seen.blocks) ++g_seen.out_of_order;
    ++g_seen.blocks;
    // The application's own work on each block.
    const auto until = Clock::now() + kBlockWork;
    while (Clock::now() < until) {
    }
}

void OnPortCtrl(BtLibHdl *, int port, int level, uint32_t) {
    if (port == kPowerPort && level == BT_LEVEL_HIGH && g_seen.power_high_at < 0) {
        g_seen.power_high_at = g_seen.blocks;
        g_seen.power_high = Clock::now();
    }
}

TEST(LoopFairness, OpenSequenceStepsRunWhileAContinuousSppStreamGoesOn) {
    KBT_REQUIRE_SANDBOX();
    ASSERT_TRUE(kbttest::WriteFile("/usrdata/appset/bin/TL.INI", "port=/dev/ttyS1\n"));
    const pid_t streamer = kbttest::SpawnSelf(kRoleVar, "streamer");
    ASSERT_GT(streamer, 0);
    g_seen = Seen{};
    SysCallback cb = kbttest::EmptyCallbacks();
    cb.SppDataCb = OnSppData;
    cb.PortCtrlCb = OnPortCtrl;
    BtLibHdl *hdl = kbttest::CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    // The stream is on its way before the sequence starts.
    ASSERT_TRUE(kbttest::LoopUntil(
        hdl, [] { return g_seen.blocks > 0; }, 10000));
    g_seen.opened = Clock::now();
    ASSERT_EQ(kbt_Open(hdl, kPowerPort, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    EXPECT_TRUE(kbttest::LoopUntil(
        hdl, [] { return g_seen.blocks == kBlocks; }, 120000))
        << g_seen.blocks << " of " << kBlocks << " blocks arrived";
    EXPECT_GE(g_seen.power_high_at, 0) << "the power step never ran";
    EXPECT_LT(g_seen.power_high_at, static_cast<long>(kBlocks))
        << "the power step waited for the end of the stream";
    if (g_seen.power_high_at >= 0) {
        EXPECT_GE(g_seen.power_high - g_seen.opened, std::chrono::milliseconds(50));
    }
    EXPECT_EQ(g_seen.out_of_order, 0u);
    RecordProperty("blocks_before_power_step", static_cast<int>(g_seen.power_high_at));
    kbt_DelHdl(&hdl);
    kill(streamer, SIGKILL);
    kbttest::WaitExit(streamer);
}

} // namespace
