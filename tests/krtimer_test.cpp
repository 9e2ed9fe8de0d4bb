// Timer service: binding per thread, expiry order and lower bounds, Stop and
// re-Start, use from other threads and from callbacks, and timers that
// outlive their poll instance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fdpoll.h"
#include "krtimer.h"

namespace {

using Clock = std::chrono::steady_clock;
using kr::timer::Timer;

// Records every expiry: which timer (by tag) and when.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> tags;
    std::vector<Clock::time_point> times;
    void Add(int tag) {
        std::lock_guard<std::mutex> lk(mu);
        tags.push_back(tag);
        times.push_back(Clock::now());
        cv.notify_all();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return tags.size();
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return tags.size() >= n; });
    }
};

struct Tagged {
    Log *log;
    int tag;
};

void RecordCb(Timer *, void *user) {
    auto *t = static_cast<Tagged *>(user);
    t->log->Add(t->tag);
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(FdPoll_Creat(&poll_, 5), 0);
        ASSERT_NE(kr::timer::Config(reinterpret_cast<uintptr_t>(poll_)), 0);
    }
    void TearDown() override {
        for (Timer *&t : timers_)
            kr::timer::Del(&t);
        if (poll_) FdPoll_Del(&poll_);
        kr::timer::Config(0);
    }
    Timer *Make(uint32_t ms, Tagged *tagged) {
        Timer *t = kr::timer::Creat(0, ms, RecordCb, tagged);
        timers_.push_back(t);
        return t;
    }
    template <class Pred> bool RunUntil(FdPoll *poll, Pred pred, int timeout_ms = 5000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred() && Clock::now() < end) {
            if (!FdPoll_OnceLoop(poll, 20)) return false;
        }
        return pred();
    }
    FdPoll *poll_ = nullptr;
    std::vector<Timer *> timers_;
    Log log_;
};

TEST(TimerBinding, CreatNeedsABoundPoll) {
    auto cb = [](Timer *, void *) {};
    EXPECT_NE(kr::timer::Config(0), 0);
    EXPECT_EQ(kr::timer::Creat(0, 10, cb, nullptr), nullptr);
    int not_a_poll = 0;
    EXPECT_EQ(kr::timer::Config(reinterpret_cast<uintptr_t>(&not_a_poll)), 0);
    EXPECT_EQ(kr::timer::Creat(0, 10, cb, nullptr), nullptr);

    FdPoll *p = nullptr;
    ASSERT_NE(FdPoll_Creat(&p, 5), 0);
    ASSERT_NE(kr::timer::Config(reinterpret_cast<uintptr_t>(p)), 0);
    EXPECT_EQ(kr::timer::Creat(1, 10, cb, nullptr), nullptr) << "only one-shot timers";
    EXPECT_EQ(kr::timer::Creat(0, 10, nullptr, nullptr), nullptr);
    Timer *t = kr::timer::Creat(0, 10, cb, nullptr);
    EXPECT_NE(t, nullptr);
    EXPECT_NE(kr::timer::Del(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(kr::timer::Del(&t), 0);
    EXPECT_EQ(kr::timer::Del(nullptr), 0);
    EXPECT_EQ(kr::timer::Start(nullptr), 0);
    EXPECT_EQ(kr::timer::Stop(nullptr), 0);

    // Still bound to the released instance: no timer can be made on it.
    ASSERT_NE(FdPoll_Del(&p), 0);
    EXPECT_EQ(kr::timer::Creat(0, 10, cb, nullptr), nullptr);
    kr::timer::Config(0);
}

// CreatOn makes a timer on the instance it names, runs it only in that
// instance's turns, and leaves the thread's own binding as it was.
TEST_F(TimerTest, CreatOnNamesItsInstanceAndLeavesTheBindingAlone) {
    auto cb = [](Timer *, void *) {};
    int not_a_poll = 0;
    EXPECT_EQ(kr::timer::CreatOn(reinterpret_cast<uintptr_t>(&not_a_poll), 0, 10, cb, nullptr),
              nullptr);
    FdPoll *other = nullptr;
    ASSERT_NE(FdPoll_Creat(&other, 5), 0);
    const auto word = reinterpret_cast<uintptr_t>(other);
    EXPECT_EQ(kr::timer::CreatOn(word, 1, 10, cb, nullptr), nullptr) << "only one-shot timers";
    EXPECT_EQ(kr::timer::CreatOn(word, 0, 10, nullptr, nullptr), nullptr);
    Tagged on_other{&log_, 1}, on_bound{&log_, 2};
    Timer *t = kr::timer::CreatOn(word, 0, 0, RecordCb, &on_other);
    ASSERT_NE(t, nullptr);
    timers_.push_back(t);
    ASSERT_NE(kr::timer::Start(t), 0);
    // The thread is still bound to poll_.
    Timer *b = Make(0, &on_bound);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(kr::timer::Start(b), 0);
    ASSERT_TRUE(RunUntil(poll_, [&] { return log_.Count() == 1; }));
    EXPECT_EQ(log_.tags, std::vector<int>{2});
    ASSERT_TRUE(RunUntil(other, [&] { return log_.Count() == 2; }));
    EXPECT_EQ(log_.tags, (std::vector<int>{2, 1}));
    for (Timer *&timer : timers_)
        kr::timer::Del(&timer);
    ASSERT_NE(FdPoll_Del(&other), 0);
    EXPECT_EQ(kr::timer::CreatOn(word, 0, 10, cb, nullptr), nullptr) << "a released instance";
}

TEST_F(TimerTest, ExpiriesComeInDeadlineOrderAfterTheirInterval) {
    const uint32_t intervals[] = {40, 5, 25, 0, 15};
    std::vector<Tagged> tags;
    for (uint32_t ms : intervals)
        tags.push_back({&log_, static_cast<int>(ms)});
    std::vector<Timer *> ts;
    for (auto &tag : tags) {
        ts.push_back(Make(static_cast<uint32_t>(tag.tag), &tag));
        ASSERT_NE(ts.back(), nullptr);
    }
    const auto t0 = Clock::now();
    for (Timer *t : ts)
        ASSERT_NE(kr::timer::Start(t), 0);
    ASSERT_TRUE(RunUntil(poll_, [&] { return log_.Count() == 5; }));

    EXPECT_EQ(log_.tags, (std::vector<int>{0, 5, 15, 25, 40}));
    for (size_t i = 0; i < log_.tags.size(); ++i)
        EXPECT_GE(log_.times[i] - t0, std::chrono::milliseconds(log_.tags[i])) << log_.tags[i];
    // One-shot: nothing more after further turns.
    ASSERT_NE(FdPoll_OnceLoop(poll_, 60), 0);
    EXPECT_EQ(log_.Count(), 5u);
}

TEST_F(TimerTest, ATurnWithALongTimeoutEndsForTheTimerAndFiresIt) {
    Tagged tag{&log_, 1};
    Timer *t = Make(20, &tag);
    const auto t0 = Clock::now();
    ASSERT_NE(kr::timer::Start(t), 0);
    // The wait is cut to the deadline (rounded up), so the one turn that
    // ends after it finds the timer due.
    ASSERT_NE(FdPoll_OnceLoop(poll_, 60000), 0);
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_GE(log_.times[0] - t0, std::chrono::milliseconds(20));
}

TEST_F(TimerTest, StopCancelsAndStartAgainRestartsTheInterval) {
    Tagged stopped{&log_, 1}, marker{&log_, 2}, restarted{&log_, 3};
    Timer *ts = Make(5, &stopped);
    Timer *tm = Make(40, &marker);
    Timer *tr = Make(60, &restarted);
    ASSERT_NE(kr::timer::Start(ts), 0);
    ASSERT_NE(kr::timer::Start(tr), 0);
    ASSERT_NE(kr::timer::Stop(ts), 0);
    ASSERT_NE(kr::timer::Stop(ts), 0) << "stopping a stopped timer is fine";
    ASSERT_NE(kr::timer::Start(tm), 0);

    // Let turns pass, then re-arm the running timer.
    ASSERT_TRUE(RunUntil(poll_, [&] { return log_.Count() == 1; }));
    const auto restart = Clock::now();
    ASSERT_NE(kr::timer::Start(tr), 0);
    ASSERT_TRUE(RunUntil(poll_, [&] { return log_.Count() == 2; }));

    EXPECT_EQ(log_.tags, (std::vector<int>{2, 3}));
    EXPECT_GE(log_.times[1] - restart, std::chrono::milliseconds(60));
}

TEST_F(TimerTest, StartFromAnotherThreadWhileTheLoopWaits) {
    Tagged tag{&log_, 7}, running{&log_, 0};
    Timer *t = Make(10, &tag);
    Timer *first = Make(0, &running);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(kr::timer::Start(first), 0);
    std::atomic<int> result{-1};
    // Each turn may wait a minute: once the loop runs (the first timer has
    // fired), the second timer fires in time only because its Start wakes
    // the waiting turn to shorten the wait.
    std::thread loop([&] { result = FdPoll_Loop(poll_, 60000); });
    EXPECT_TRUE(log_.WaitCount(1));
    const auto t0 = Clock::now();
    EXPECT_NE(kr::timer::Start(t), 0);
    EXPECT_TRUE(log_.WaitCount(2));
    FdPoll_Stop(poll_);
    loop.join();
    EXPECT_EQ(result.load(), 1);
    ASSERT_EQ(log_.Count(), 2u);
    EXPECT_EQ(log_.tags[1], 7);
    EXPECT_GE(log_.times[1] - t0, std::chrono::milliseconds(10));
}

TEST_F(TimerTest, TimersFireOnlyInTheLoopOfTheirThreadsPoll) {
    FdPoll *other = nullptr;
    ASSERT_NE(FdPoll_Creat(&other, 5), 0);
    Tagged mine{&log_, 1}, theirs{&log_, 2};
    Timer *tm = Make(1, &mine);
    // Another thread binds to the other instance; this thread's binding is
    // left as it is.
    Timer *tt = nullptr;
    std::thread([&] {
        ASSERT_NE(kr::timer::Config(reinterpret_cast<uintptr_t>(other)), 0);
        tt = kr::timer::Creat(0, 1, RecordCb, &theirs);
    }).join();
    ASSERT_NE(tt, nullptr);
    timers_.push_back(tt);
    Timer *tm2 = Make(1, &mine);
    ASSERT_NE(tm2, nullptr);

    ASSERT_NE(kr::timer::Start(tm), 0);
    ASSERT_NE(kr::timer::Start(tt), 0);
    ASSERT_NE(kr::timer::Start(tm2), 0);
    ASSERT_TRUE(RunUntil(other, [&] { return log_.Count() == 1; }));
    EXPECT_EQ(log_.tags, std::vector<int>{2});
    ASSERT_TRUE(RunUntil(poll_, [&] { return log_.Count() == 3; }));
    EXPECT_EQ(log_.tags, (std::vector<int>{2, 1, 1}));

    for (Timer *&t : timers_)
        kr::timer::Del(&t);
    FdPoll_Del(&other);
}

// A callback that restarts its own timer a number of times, then deletes
// another timer (when it has one) and its own.
struct Juggler {
    Log *log;
    Timer *self = nullptr;
    Timer *victim = nullptr;
    int restarts = 0;
    static void Cb(Timer *t, void *user) {
        auto *j = static_cast<Juggler *>(user);
        j->log->Add(100 + j->restarts);
        if (j->restarts > 0) {
            --j->restarts;
            EXPECT_NE(kr::timer::Start(t), 0);
            return;
        }
        if (j->victim) {
            EXPECT_NE(kr::timer::Del(&j->victim), 0);
        }
        EXPECT_NE(kr::timer::Del(&j->self), 0);
    }
};

TEST_F(TimerTest, CallbackMayRestartAndDeleteItsOwnTimer) {
    Juggler j{&log_};
    j.restarts = 2;
    j.self = kr::timer::Creat(0, 2, Juggler::Cb, &j);
    ASSERT_NE(j.self, nullptr);
    ASSERT_NE(kr::timer::Start(j.self), 0);
    ASSERT_TRUE(RunUntil(poll_, [&] { return j.self == nullptr; }));
    EXPECT_EQ(log_.tags, (std::vector<int>{102, 101, 100}));
}

TEST_F(TimerTest, CallbackDeletingAnotherDueTimerInTheSameTurn) {
    // Both are due at the next turn; equal-or-later deadline and later start
    // put the victim second, and the first callback deletes it.
    Juggler j{&log_};
    Tagged vtag{&log_, 9};
    j.self = kr::timer::Creat(0, 0, Juggler::Cb, &j);
    j.victim = kr::timer::Creat(0, 0, RecordCb, &vtag);
    ASSERT_NE(j.self, nullptr);
    ASSERT_NE(j.victim, nullptr);
    ASSERT_NE(kr::timer::Start(j.self), 0);
    ASSERT_NE(kr::timer::Start(j.victim), 0);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(log_.tags, std::vector<int>{100});
    EXPECT_EQ(j.victim, nullptr);
    EXPECT_EQ(j.self, nullptr);
}

TEST_F(TimerTest, ZeroIntervalTimerRestartingItselfRunsOncePerTurn) {
    struct Spin {
        int calls = 0;
        static void Cb(Timer *t, void *user) {
            ++static_cast<Spin *>(user)->calls;
            kr::timer::Start(t);
        }
    } spin;
    Timer *ts = kr::timer::Creat(0, 0, Spin::Cb, &spin);
    timers_.push_back(ts);
    ASSERT_NE(kr::timer::Start(ts), 0);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(spin.calls, 1);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(spin.calls, 2);
}

TEST_F(TimerTest, TimersOutliveTheirPollSafely) {
    Tagged tag{&log_, 1};
    Timer *armed = Make(1, &tag);
    Timer *idle = Make(1, &tag);
    ASSERT_NE(kr::timer::Start(armed), 0);
    ASSERT_NE(FdPoll_Del(&poll_), 0);
    EXPECT_EQ(kr::timer::Start(idle), 0);
    EXPECT_EQ(kr::timer::Start(armed), 0);
    EXPECT_NE(kr::timer::Stop(armed), 0);
    EXPECT_NE(kr::timer::Del(&armed), 0);
    EXPECT_NE(kr::timer::Del(&idle), 0);
    EXPECT_EQ(log_.Count(), 0u);
    timers_.clear();
}

} // namespace
