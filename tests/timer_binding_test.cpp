// An application's own timers on a thread that creates, opens and deletes
// handles behave the same all along: the library makes its timers on the
// handle's poll instance by name and never changes the thread's binding.
#include <chrono>
#include <string>
#include <thread>

#include "fdpoll.h"
#include "kbt_test.h"
#include "krtimer.h"

namespace {

using Clock = std::chrono::steady_clock;

void OnFire(kr::timer::Timer *, void *user) { ++*static_cast<int *>(user); }
void NoPort(BtLibHdl *, int, int, uint32_t) {}

// Whether a timer made on the thread's binding now fires once in turns of
// poll (a thread that was never bound gets no timer at all: "unbound").
std::string TimerOfThisThread(FdPoll *poll) {
    int fired = 0;
    kr::timer::Timer *t = kr::timer::Creat(0, 1, OnFire, &fired);
    if (t == nullptr) return "unbound";
    kr::timer::Start(t);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (fired == 0 && Clock::now() < deadline && poll != nullptr)
        FdPoll_OnceLoop(poll, 20);
    kr::timer::Del(&t);
    return fired == 1 ? "fires on its poll" : "does not fire on its poll";
}

// A handle made in one of the two ways, with its own poll instance.
BtLibHdl *MakeHandle(bool with_poll, const SysCallback *cb) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        BtLibHdl *h = nullptr;
        if (with_poll) {
            FdPoll *own = nullptr;
            if (FdPoll_Creat(&own, 4) == 0) return nullptr;
            h = kbt_CreatHdlWithPoll(1, cb, own);
        } else {
            h = kbt_CreatHdl(1, cb);
        }
        if (h != nullptr) return h;
    }
    return nullptr;
}

TEST(LibraryTimers, ApplicationTimersBehaveTheSameBeforeWithAndAfterAHandle) {
    KBT_REQUIRE_SANDBOX();
    ASSERT_TRUE(kbttest::WriteFile("/usrdata/appset/bin/TL.INI", "port=/dev/ttyS1\n"));
    kbttest::TestService svc;
    ASSERT_TRUE(svc.listening());
    SysCallback cb = kbttest::EmptyCallbacks();
    cb.PortCtrlCb = NoPort;
    struct Case {
        const char *what;
        bool bound;     // the thread is bound to the application's poll instance
        bool with_poll; // the handle gets a poll instance from the application
    } cases[] = {
        {"bound thread, kbt_CreatHdl", true, false},
        {"bound thread, kbt_CreatHdlWithPoll", true, true},
        {"thread never bound", false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case on a thread of its own, so that no binding carries over.
        std::thread([&] {
            FdPoll *app = nullptr;
            ASSERT_NE(FdPoll_Creat(&app, 4), 0);
            if (k.bound) {
                ASSERT_NE(kr::timer::Config(reinterpret_cast<uintptr_t>(app)), 0);
            }
            const std::string before = TimerOfThisThread(app);
            EXPECT_EQ(before, k.bound ? "fires on its poll" : "unbound");
            BtLibHdl *hdl = MakeHandle(k.with_poll, &cb);
            ASSERT_NE(hdl, nullptr);
            EXPECT_EQ(TimerOfThisThread(app), before) << "after the handle was created";
            ASSERT_EQ(kbt_Open(hdl, 7, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
            EXPECT_EQ(TimerOfThisThread(app), before) << "after kbt_Open";
            EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
            EXPECT_EQ(TimerOfThisThread(app), before) << "after the handle was deleted";
            kr::timer::Config(0);
            FdPoll_Del(&app);
        }).join();
    }
}

} // namespace
