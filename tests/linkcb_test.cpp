// The link callback (kbt_SetLinkCb), the creation that waits for its service
// (kbt_CreatHdlWaiting) and the application's pointer (kbt_SetUserPtr),
// against kbt-simd in a process of its own that is killed, stopped and
// started again. kbt-simd never answers GetDevName (--drop 14), so a request
// stays in flight across a loss, and it greets every new client with an
// SppStateInd (--notify), the first message of a new link.
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "fdpoll.h"
#include "kbt_test.h"
#include "recorder.h"
#include "simd_process.h"

using namespace kbttest;

namespace {

// The link callback writes into the recorder, so that its calls and the
// slots' calls stand in one order.
struct AppState {
    int wrong_user = 0; // calls whose pointers were not this state
};

Recorder *g_rec = nullptr;

void OnLink(BtLibHdl *hdl, int up, uint32_t reconnects, void *user) {
    auto *app = static_cast<AppState *>(user);
    if (kbt_GetUserPtr(hdl) != user) ++app->wrong_user;
    Call c;
    c.slot = "LinkCb";
    c.hdl = hdl;
    c.args = {up, static_cast<long long>(reconnects)};
    g_rec->add(c);
}

std::vector<std::string> SlotsOf(const Recorder &rec) {
    std::vector<std::string> slots;
    for (const Call &c : rec.calls())
        slots.push_back(c.slot == "LinkCb" ? c.slot + (c.args[0] != 0 ? "(up)" : "(down)")
                                           : c.slot);
    return slots;
}

std::vector<std::string> SimdArgs() {
    return {"--quiet", "--drop", "14", "--notify", "21:hdl,i:0,i:2"};
}

int LinkUp(BtLibHdl *hdl) {
    int up = -1;
    kbt_GetLinkState(hdl, &up, nullptr);
    return up;
}

class LinkCb : public ::testing::Test {
protected:
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        g_rec = &rec;
        cb = rec.table();
    }
    void TearDown() override {
        if (hdl != nullptr) kbt_DelHdl(&hdl);
        g_rec = nullptr;
    }
    Recorder rec;
    SysCallback cb{};
    AppState app;
    BtLibHdl *hdl = nullptr;
};

// Killed: the failure of the request in flight, then "down"; started again:
// "up" with the count of comebacks before the new link's first message.
// Stopped: the link stays up (a stalled service is not a lost one), nothing
// is said, and the handle works once the service runs again.
TEST_F(LinkCb, DownAfterTheLossFailuresAndUpBeforeTheNewLinksFirstMessage) {
    SimdProcess simd(SimdArgs());
    ASSERT_TRUE(simd.Start()) << simd.Log();
    hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    ASSERT_EQ(kbt_SetUserPtr(hdl, &app), BT_OK);
    ASSERT_EQ(kbt_SetLinkCb(hdl, OnLink, &app), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] { return rec.count("SppStateCb") == 1; }));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        rec.clear();
        ASSERT_EQ(kbt_GetDevName(hdl, 0x70 + round), BT_OK); // never answered
        simd.End(SIGKILL);
        ASSERT_TRUE(LoopUntil(
            hdl, [&] { return rec.count("LinkCb") == 1; }, 10000));
        EXPECT_EQ(SlotsOf(rec), (std::vector<std::string>{"GetDevNameCb", "LinkCb(down)"}));
        EXPECT_EQ(rec.last("GetDevNameCb")->args[0], BT_ERR_FAIL);
        EXPECT_EQ(rec.last("LinkCb")->args, (std::vector<long long>{0, round - 1}));
        ASSERT_TRUE(simd.Start()) << simd.Log();
        ASSERT_TRUE(LoopUntil(
            hdl, [&] { return rec.count("SppStateCb") == 1; }, 10000));
        EXPECT_EQ(SlotsOf(rec), (std::vector<std::string>{"GetDevNameCb", "LinkCb(down)",
                                                          "LinkCb(up)", "SppStateCb"}));
        EXPECT_EQ(rec.last("LinkCb")->args, (std::vector<long long>{1, round}));
        for (const Call &c : rec.calls())
            EXPECT_EQ(c.hdl, hdl) << c.slot;
    }

    rec.clear();
    ASSERT_TRUE(simd.Stop());
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x80), BT_OK);
    simd.Cont();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return rec.count("GetScanModeCb") == 1; }, 10000));
    EXPECT_EQ(SlotsOf(rec), std::vector<std::string>{"GetScanModeCb"});
    EXPECT_EQ(rec.last("GetScanModeCb")->args[0], BT_OK);
    EXPECT_EQ(LinkUp(hdl), 1);
    EXPECT_EQ(app.wrong_user, 0);
}

// Before the service: bad arguments still fail at once (and leave the
// caller's poll instance usable); a good call gives a handle whose link is
// down and whose requests fail at once; the service starts and the handle is
// announced, says "up" with no comeback counted, and works.
TEST_F(LinkCb, AHandleMadeBeforeTheServiceComesUpWhenItStarts) {
    FdPoll *poll = nullptr;
    ASSERT_NE(FdPoll_Creat(&poll, 8), 0);
    EXPECT_EQ(kbt_CreatHdlWaiting(1, nullptr, poll), nullptr);
    SysCallback big = cb;
    big.Size = sizeof(SysCallback) + 1;
    EXPECT_EQ(kbt_CreatHdlWaiting(1, &big, poll), nullptr);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The instance is still the caller's: it takes a descriptor.
    ASSERT_NE(FdPoll_AddFd(
                  poll, pipe_fds[0], FDPOLL_IN, [](int, uint32_t, void *) {}, nullptr),
              0);
    ASSERT_NE(FdPoll_DelFd(poll, pipe_fds[0]), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    hdl = kbt_CreatHdlWaiting(1, &cb, poll);
    ASSERT_NE(hdl, nullptr);
    ASSERT_EQ(kbt_SetUserPtr(hdl, &app), BT_OK);
    EXPECT_EQ(kbt_GetUserPtr(hdl), &app);
    ASSERT_EQ(kbt_SetLinkCb(hdl, OnLink, &app), BT_OK);
    EXPECT_EQ(LinkUp(hdl), 0);
    EXPECT_EQ(kbt_GetScanMode(hdl, 0x90), BT_ERR_FAIL);
    // Turns with no service: nothing happens.
    for (int i = 0; i < 5; ++i)
        kbt_OnceLoop(hdl, 20);
    EXPECT_TRUE(rec.calls().empty());

    SimdProcess simd(SimdArgs());
    ASSERT_TRUE(simd.Start()) << simd.Log();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return rec.count("SppStateCb") == 1; }, 10000));
    EXPECT_EQ(SlotsOf(rec), (std::vector<std::string>{"LinkCb(up)", "SppStateCb"}));
    EXPECT_EQ(rec.last("LinkCb")->args, (std::vector<long long>{1, 0}));
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x91), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] { return rec.count("GetScanModeCb") == 1; }));
    EXPECT_EQ(rec.last("GetScanModeCb")->args[0], BT_OK);
    EXPECT_EQ(app.wrong_user, 0);
}

// Created while the service flaps (it starts and is killed again and
// again): the link's calls alternate, starting with "up", the comebacks
// count each "up" after the first, and once the service stays the handle
// works.
TEST_F(LinkCb, AHandleMadeWhileTheServiceFlapsSettlesWhenItStays) {
    SimdProcess simd(SimdArgs());
    hdl = kbt_CreatHdlWaiting(1, &cb, nullptr);
    ASSERT_NE(hdl, nullptr);
    ASSERT_EQ(kbt_SetUserPtr(hdl, &app), BT_OK);
    ASSERT_EQ(kbt_SetLinkCb(hdl, OnLink, &app), BT_OK);
    for (int flap = 0; flap < 4; ++flap) {
        ASSERT_TRUE(simd.Start()) << simd.Log();
        // Up for a while on some flaps, gone at once on others.
        if (flap % 2 == 0) {
            ASSERT_TRUE(LoopUntil(
                hdl, [&] { return LinkUp(hdl) == 1; }, 10000));
        }
        simd.End(SIGKILL);
        for (int i = 0; i < 3; ++i)
            kbt_OnceLoop(hdl, 20);
    }
    ASSERT_TRUE(simd.Start()) << simd.Log();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return LinkUp(hdl) == 1; }, 10000));
    ASSERT_EQ(kbt_GetScanMode(hdl, 0xA0), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] { return rec.count("GetScanModeCb") == 1; }));
    EXPECT_EQ(rec.last("GetScanModeCb")->args[0], BT_OK);

    long long ups = 0;
    int expect_up = 1;
    for (const Call &c : rec.calls()) {
        if (c.slot != "LinkCb") continue;
        ASSERT_EQ(c.args[0], expect_up);
        if (expect_up == 1) {
            EXPECT_EQ(c.args[1], ups);
            ++ups;
        } else {
            EXPECT_EQ(c.args[1], ups - 1);
        }
        expect_up = 1 - expect_up;
    }
    EXPECT_EQ(expect_up, 0) << "the last call said up";
    EXPECT_GE(ups, 3);
    uint32_t reconnects = 0;
    kbt_GetLinkState(hdl, nullptr, &reconnects);
    EXPECT_EQ(reconnects, static_cast<uint32_t>(ups - 1));
    EXPECT_EQ(app.wrong_user, 0);
}

} // namespace
