// Poll loop service: readiness on real pipes and eventfds, registration from
// other threads while a loop runs, removal from callbacks, Stop.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fdpoll.h"

namespace {

class EventFd {
public:
    EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventFd() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void signal() const {
        uint64_t one = 1;
        ASSERT_EQ(write(fd_, &one, sizeof one), (ssize_t)sizeof one);
    }
    void drain() const {
        uint64_t v;
        (void)!read(fd_, &v, sizeof v);
    }

private:
    int fd_;
};

class FdPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(FdPoll_Creat(&poll_, 5), 0);
        ASSERT_NE(poll_, nullptr);
    }
    void TearDown() override {
        if (poll_) {
            EXPECT_NE(FdPoll_Del(&poll_), 0);
        }
    }
    // Runs turns until pred() holds or timeout_ms has passed.
    template <class Pred> bool RunUntil(Pred pred, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred() && std::chrono::steady_clock::now() < end) {
            if (!FdPoll_OnceLoop(poll_, 20)) return false;
        }
        return pred();
    }
    FdPoll *poll_ = nullptr;
};

// Runs FdPoll_Loop on a thread of its own; stops and joins it on
// destruction, also when an assertion ends the test early.
class LoopThread {
public:
    explicit LoopThread(FdPoll *poll)
        : poll_(poll), thread_([this] { result_ = FdPoll_Loop(poll_, 60000); }) {}
    ~LoopThread() { Join(); }
    int Join() {
        if (thread_.joinable()) {
            FdPoll_Stop(poll_);
            thread_.join();
        }
        return result_;
    }

private:
    FdPoll *poll_;
    std::atomic<int> result_{-1};
    std::thread thread_;
};

// Counts calls per descriptor; optionally drains the descriptor.
struct Counter {
    std::atomic<int> calls{0};
    int last_fd = -1;
    uint32_t last_events = 0;
    bool drain = true;
    static void Cb(int fd, uint32_t events, void *user) {
        auto *c = static_cast<Counter *>(user);
        c->last_fd = fd;
        c->last_events = events;
        if (c->drain) {
            char buf[64];
            (void)!read(fd, buf, sizeof buf);
        }
        c->calls.fetch_add(1);
    }
};

TEST(FdPollArgs, NullAndBadArgumentsAreRefused) {
    FdPoll *p = nullptr;
    EXPECT_EQ(FdPoll_Creat(nullptr, 5), 0);
    EXPECT_EQ(FdPoll_AddFd(nullptr, 0, FDPOLL_IN, Counter::Cb, nullptr), 0);
    EXPECT_EQ(FdPoll_DelFd(nullptr, 0), 0);
    EXPECT_EQ(FdPoll_Loop(nullptr, 10), 0);
    EXPECT_EQ(FdPoll_OnceLoop(nullptr, 0), 0);
    EXPECT_EQ(FdPoll_Stop(nullptr), 0);
    EXPECT_EQ(FdPoll_Del(nullptr), 0);
    EXPECT_EQ(FdPoll_Del(&p), 0);

    ASSERT_NE(FdPoll_Creat(&p, 5), 0);
    EventFd e;
    Counter c;
    EXPECT_EQ(FdPoll_AddFd(p, -1, FDPOLL_IN, Counter::Cb, &c), 0);
    EXPECT_EQ(FdPoll_AddFd(p, e.fd(), FDPOLL_IN, nullptr, &c), 0);
    EXPECT_EQ(FdPoll_AddFd(p, e.fd(), 0, Counter::Cb, &c), 0);
    EXPECT_EQ(FdPoll_AddFd(p, e.fd(), FDPOLL_IN | 2u, Counter::Cb, &c), 0);
    EXPECT_NE(FdPoll_AddFd(p, e.fd(), FDPOLL_IN, Counter::Cb, &c), 0);
    EXPECT_EQ(FdPoll_AddFd(p, e.fd(), FDPOLL_IN, Counter::Cb, &c), 0) << "already watched";
    EXPECT_NE(FdPoll_DelFd(p, e.fd()), 0);
    EXPECT_EQ(FdPoll_DelFd(p, e.fd()), 0) << "no longer watched";

    EXPECT_NE(FdPoll_Del(&p), 0);
    EXPECT_EQ(p, nullptr);
}

TEST_F(FdPollTest, PipeReadinessIsLevelTriggered) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Counter c;
    c.drain = false;
    ASSERT_NE(FdPoll_AddFd(poll_, fds[0], FDPOLL_IN, Counter::Cb, &c), 0);

    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(c.calls.load(), 0) << "nothing to read yet";

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(c.last_fd, fds[0]);
    EXPECT_EQ(c.last_events, FDPOLL_IN);

    // Unread data keeps the descriptor ready turn after turn.
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(c.calls.load(), 2);
    char ch;
    ASSERT_EQ(read(fds[0], &ch, 1), 1);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(c.calls.load(), 2);

    // A closed writer makes the reader ready too (end of file).
    close(fds[1]);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
    EXPECT_EQ(c.calls.load(), 3);
    EXPECT_NE(FdPoll_DelFd(poll_, fds[0]), 0);
    close(fds[0]);
}

TEST_F(FdPollTest, StopFromAnotherThreadEndsTheLoop) {
    // A callback tells when the loop runs; the loop waits up to a minute per
    // turn after that, so only the wake of Stop ends it in time.
    EventFd started;
    struct Flag {
        std::mutex mu;
        std::condition_variable cv;
        bool set = false;
    } flag;
    ASSERT_NE(FdPoll_AddFd(
                  poll_, started.fd(), FDPOLL_IN,
                  [](int fd, uint32_t, void *user) {
                      auto *f = static_cast<Flag *>(user);
                      uint64_t v;
                      (void)!read(fd, &v, sizeof v);
                      std::lock_guard<std::mutex> lk(f->mu);
                      f->set = true;
                      f->cv.notify_all();
                  },
                  &flag),
              0);
    started.signal();
    LoopThread loop(poll_);
    {
        std::unique_lock<std::mutex> lk(flag.mu);
        ASSERT_TRUE(flag.cv.wait_for(lk, std::chrono::seconds(10), [&] { return flag.set; }));
    }
    EXPECT_EQ(loop.Join(), 1);
}

TEST_F(FdPollTest, StopBeforeTheLoopEndsItAfterOneTurn) {
    ASSERT_NE(FdPoll_Stop(poll_), 0);
    EXPECT_EQ(FdPoll_Loop(poll_, 60000), 1);
}

TEST_F(FdPollTest, StopFromACallbackEndsTheLoop) {
    EventFd e;
    struct Ctx {
        FdPoll *poll;
        int calls = 0;
    } ctx{poll_};
    ASSERT_NE(FdPoll_AddFd(
                  poll_, e.fd(), FDPOLL_IN,
                  [](int fd, uint32_t, void *user) {
                      auto *c = static_cast<Ctx *>(user);
                      uint64_t v;
                      (void)!read(fd, &v, sizeof v);
                      ++c->calls;
                      FdPoll_Stop(c->poll);
                  },
                  &ctx),
              0);
    e.signal();
    EXPECT_EQ(FdPoll_Loop(poll_, 60000), 1);
    EXPECT_EQ(ctx.calls, 1);
}

TEST_F(FdPollTest, AddAndDelWhileTheLoopRunsInAnotherThread) {
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        int calls = 0;
        static void Cb(int fd, uint32_t, void *user) {
            auto *w = static_cast<Waiter *>(user);
            uint64_t v;
            (void)!read(fd, &v, sizeof v);
            std::lock_guard<std::mutex> lk(w->mu);
            ++w->calls;
            w->cv.notify_all();
        }
        bool WaitFor(int n) {
            std::unique_lock<std::mutex> lk(mu);
            return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls >= n; });
        }
        int Calls() {
            std::lock_guard<std::mutex> lk(mu);
            return calls;
        }
    };
    EventFd a, marker;
    Waiter wa, wm;
    LoopThread loop(poll_);
    // Added while the other thread runs the loop (and most likely waits).
    ASSERT_NE(FdPoll_AddFd(poll_, a.fd(), FDPOLL_IN, Waiter::Cb, &wa), 0);
    a.signal();
    ASSERT_TRUE(wa.WaitFor(1));

    ASSERT_NE(FdPoll_DelFd(poll_, a.fd()), 0);
    ASSERT_NE(FdPoll_AddFd(poll_, marker.fd(), FDPOLL_IN, Waiter::Cb, &wm), 0);
    a.signal();
    marker.signal();
    ASSERT_TRUE(wm.WaitFor(1));
    // The marker's turn came after the signal; the removed descriptor was
    // not called in it or before it.
    EXPECT_EQ(wa.Calls(), 1);
    EXPECT_EQ(loop.Join(), 1);
}

// Two ready descriptors whose callbacks each remove the other (and, in the
// second row, re-add it with a new callback): only one of the old
// registrations is called in the turn, and the re-added one waits for a
// later turn.
struct Pair;
struct Side {
    Pair *pair;
    int fd;
    int calls = 0;
};
struct Pair {
    FdPoll *poll;
    Side side[2];
    bool readd;
    int readd_calls = 0;
};

void ReaddedCb(int, uint32_t, void *user) { ++static_cast<Pair *>(user)->readd_calls; }

void RemoveOtherCb(int fd, uint32_t, void *user) {
    auto *s = static_cast<Side *>(user);
    Pair *p = s->pair;
    ++s->calls;
    uint64_t v;
    (void)!read(fd, &v, sizeof v);
    Side &other = p->side[s == &p->side[0] ? 1 : 0];
    EXPECT_NE(FdPoll_DelFd(p->poll, other.fd), 0);
    if (p->readd) {
        EXPECT_NE(FdPoll_AddFd(p->poll, other.fd, FDPOLL_IN, ReaddedCb, p), 0);
    }
}

TEST_F(FdPollTest, CallbackRemovingAnotherDescriptorInTheSameTurn) {
    for (bool readd : {false, true}) {
        SCOPED_TRACE(readd ? "remove and re-add" : "remove");
        EventFd e0, e1;
        Pair pair{poll_, {{nullptr, e0.fd()}, {nullptr, e1.fd()}}, readd};
        pair.side[0].pair = pair.side[1].pair = &pair;
        ASSERT_NE(FdPoll_AddFd(poll_, e0.fd(), FDPOLL_IN, RemoveOtherCb, &pair.side[0]), 0);
        ASSERT_NE(FdPoll_AddFd(poll_, e1.fd(), FDPOLL_IN, RemoveOtherCb, &pair.side[1]), 0);
        e0.signal();
        e1.signal();
        ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
        EXPECT_EQ(pair.side[0].calls + pair.side[1].calls, 1);
        EXPECT_EQ(pair.readd_calls, 0);
        if (readd) {
            // The re-added descriptor is still signalled: its new callback
            // runs in a later turn, the old one never again.
            ASSERT_TRUE(RunUntil([&] { return pair.readd_calls > 0; }));
            EXPECT_EQ(pair.side[0].calls + pair.side[1].calls, 1);
        }
        FdPoll_DelFd(poll_, e0.fd());
        FdPoll_DelFd(poll_, e1.fd());
    }
}

TEST_F(FdPollTest, CallbackRemovingItselfIsNotCalledAgain) {
    EventFd e;
    struct Ctx {
        FdPoll *poll;
        int calls = 0;
    } ctx{poll_};
    ASSERT_NE(FdPoll_AddFd(
                  poll_, e.fd(), FDPOLL_IN,
                  [](int fd, uint32_t, void *user) {
                      auto *c = static_cast<Ctx *>(user);
                      ++c->calls;
                      // Left unread: it stays ready, yet is never called again.
                      EXPECT_NE(FdPoll_DelFd(c->poll, fd), 0);
                  },
                  &ctx),
              0);
    e.signal();
    ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    ASSERT_NE(FdPoll_OnceLoop(poll_, 0), 0);
    EXPECT_EQ(ctx.calls, 1);
}

TEST_F(FdPollTest, NestedTurnAndDelFromACallbackAreRefused) {
    EventFd e;
    struct Ctx {
        FdPoll *poll;
        int calls = 0;
        int nested = -1;
        int del = -1;
    } ctx{poll_};
    ASSERT_NE(FdPoll_AddFd(
                  poll_, e.fd(), FDPOLL_IN,
                  [](int fd, uint32_t, void *user) {
                      auto *c = static_cast<Ctx *>(user);
                      uint64_t v;
                      (void)!read(fd, &v, sizeof v);
                      ++c->calls;
                      c->nested = FdPoll_OnceLoop(c->poll, 0);
                      FdPoll *p = c->poll;
                      c->del = FdPoll_Del(&p);
                  },
                  &ctx),
              0);
    e.signal();
    ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
    EXPECT_EQ(ctx.nested, 0);
    EXPECT_EQ(ctx.del, 0);
    // The instance is intact afterwards and the descriptor still watched.
    e.signal();
    ASSERT_NE(FdPoll_OnceLoop(poll_, 5000), 0);
    EXPECT_EQ(ctx.calls, 2);
}

} // namespace
