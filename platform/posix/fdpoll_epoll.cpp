// Poll loop service over epoll (level-triggered) with an eventfd that wakes a
// waiting turn, and the timer queue of krtimer.cpp run after the descriptor
// callbacks of each turn.
//
// Registrations live in a table keyed by a generation number that never
// repeats; epoll reports that number, and the turn looks it up (under the
// instance's mutex) just before each callback. A descriptor removed by an
// earlier callback of the same turn, or by another thread, is thus not found
// and not called, and no callback ever reads freed registration memory.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_map>

#include "fdpoll.h"
#include "fdpoll_internal.h"
#include "krp_log.h"

#define KRP_LOG_MODULE "fdpoll"

namespace {

// epoll key of the wake eventfd; registrations count from 1.
constexpr uint64_t kWakeKey = 0;
constexpr int kMaxEvents = 256;

struct Reg {
    int fd;
    FdPoll_Callback cb;
    void *user;
};

// Live instances by address, for kr::timer::Config.
std::mutex g_registry_mu;
std::unordered_map<uintptr_t, std::shared_ptr<krp::TimerQueue>> *g_registry;

thread_local const FdPoll *t_running = nullptr;

} // namespace

struct FdPoll {
    int epfd = -1;
    int wakefd = -1;
    std::mutex mu; // guards regs, by_fd and next_gen
    std::unordered_map<uint64_t, Reg> regs;
    std::unordered_map<int, uint64_t> by_fd;
    uint64_t next_gen = 1;
    std::atomic<bool> stop{false};
    std::atomic<bool> in_turn{false};
    std::vector<epoll_event> events;
    std::shared_ptr<krp::TimerQueue> timers;
};

namespace krp {

int64_t MonoNowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::shared_ptr<TimerQueue> TimerQueueOf(uintptr_t poll) {
    std::lock_guard<std::mutex> lk(g_registry_mu);
    if (!g_registry) return {};
    auto it = g_registry->find(poll);
    if (it == g_registry->end()) return {};
    return it->second;
}

const FdPoll *RunningPoll() { return t_running; }

// A turn sets in_turn before it reads the next deadline under the queue's
// mutex; a Start that holds that mutex and finds no turn running is thus
// seen by the next turn's read.
bool InTurn(const FdPoll *poll) { return poll->in_turn.load(std::memory_order_seq_cst); }

} // namespace krp

namespace {

void CloseFds(FdPoll *p) {
    if (p->wakefd >= 0) close(p->wakefd);
    if (p->epfd >= 0) close(p->epfd);
    p->wakefd = p->epfd = -1;
}

void DrainWake(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

// Milliseconds from now_ns until deadline_ns, rounded up so that a wait of
// that length never ends before the deadline.
int MsUntil(int64_t deadline_ns, int64_t now_ns) {
    if (deadline_ns <= now_ns) return 0;
    int64_t ms = (deadline_ns - now_ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Marks the calling thread as running a turn of p for the guard's lifetime.
class TurnGuard {
public:
    explicit TurnGuard(FdPoll *p) : p_(p), prev_(t_running) { t_running = p; }
    ~TurnGuard() {
        t_running = prev_;
        p_->in_turn.store(false, std::memory_order_release);
    }
    TurnGuard(const TurnGuard &) = delete;
    TurnGuard &operator=(const TurnGuard &) = delete;

private:
    FdPoll *p_;
    const FdPoll *prev_;
};

int Turn(FdPoll *p, int timeout_ms) {
    if (p->in_turn.exchange(true, std::memory_order_seq_cst)) {
        KRP_LOGE("Turn refused,Poll=%p: a turn of this instance is already running", (void *)p);
        return 0;
    }
    TurnGuard guard(p);

    int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
    int64_t next = krp::TimersNextDeadline(*p->timers);
    if (next >= 0 && wait_ms != 0) {
        int until = MsUntil(next, krp::MonoNowNs());
        wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
    }

    int n = epoll_wait(p->epfd, p->events.data(), static_cast<int>(p->events.size()), wait_ms);
    if (n < 0) {
        if (errno != EINTR) {
            int err = errno;
            KRP_LOGE("epoll_wait Error,Err=%d-%s", err, strerror(err));
            return 0;
        }
        n = 0; // a signal ends the wait early; the turn goes on as an empty one
    }

    // Each descriptor gets one callback per turn, and the callbacks bound
    // their own work (a queue's callback takes a bounded batch and leaves the
    // rest for the next turn), so the timers below are never held up for
    // longer than one such round.
    for (int i = 0; i < n; ++i) {
        const uint64_t key = p->events[i].data.u64;
        if (key == kWakeKey) {
            DrainWake(p->wakefd);
            continue;
        }
        Reg reg;
        {
            std::lock_guard<std::mutex> lk(p->mu);
            auto it = p->regs.find(key);
            if (it == p->regs.end()) continue; // removed since the wait returned
            reg = it->second;
        }
        // Hang-up and error also make a read return at once, so they are
        // reported as readable: the callback's read sees end of file or the
        // error.
        reg.cb(reg.fd, FDPOLL_IN, reg.user);
    }

    // One clock reading, after the descriptors, decides which timers of this
    // turn are due: one that fell due while the callbacks ran runs now.
    krp::TimersRunDue(*p->timers, krp::MonoNowNs());
    return 1;
}

int GuardedTurn(FdPoll *p, int timeout_ms) {
    try {
        return Turn(p, timeout_ms);
    } catch (...) {
        // A C interface must not let an exception through; one thrown by a
        // callback ends this turn as a failure.
        KRP_LOGE("Exception in a poll turn,Poll=%p", (void *)p);
        return 0;
    }
}

} // namespace

extern "C" {

KRP_API int FdPoll_Creat(FdPoll **poll, int max_fds) {
    if (!poll) return 0;
    *poll = nullptr;
    FdPoll *p = new (std::nothrow) FdPoll;
    if (!p) {
        KRP_LOGE("FdPoll alloc Error");
        return 0;
    }
    try {
        p->epfd = epoll_create1(EPOLL_CLOEXEC);
        p->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (p->epfd < 0 || p->wakefd < 0) {
            int err = errno;
            KRP_LOGE("FdPoll Creat Error,Err=%d-%s", err, strerror(err));
            CloseFds(p);
            delete p;
            return 0;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeKey;
        if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->wakefd, &ev) != 0) {
            int err = errno;
            KRP_LOGE("FdPoll wake fd Error,Err=%d-%s", err, strerror(err));
            CloseFds(p);
            delete p;
            return 0;
        }
        // max_fds sizes the event buffer of one wait; more ready descriptors
        // than that are reported in the next turn (level-triggered).
        p->events.resize(static_cast<size_t>(std::clamp(max_fds, 1, kMaxEvents - 1)) + 1);
        p->timers = std::make_shared<krp::TimerQueue>();
        p->timers->wake_fd = p->wakefd;
        p->timers->owner = p;
        std::lock_guard<std::mutex> lk(g_registry_mu);
        if (!g_registry)
            g_registry = new std::unordered_map<uintptr_t, std::shared_ptr<krp::TimerQueue>>;
        (*g_registry)[reinterpret_cast<uintptr_t>(p)] = p->timers;
    } catch (...) {
        KRP_LOGE("FdPoll alloc Error");
        CloseFds(p);
        delete p;
        return 0;
    }
    *poll = p;
    return 1;
}

KRP_API int FdPoll_AddFd(FdPoll *poll, int fd, uint32_t events, FdPoll_Callback cb, void *user) {
    if (!poll || fd < 0 || !cb || events == 0 || (events & ~FDPOLL_IN) != 0) return 0;
    try {
        std::lock_guard<std::mutex> lk(poll->mu);
        if (poll->by_fd.count(fd)) return 0;
        const uint64_t gen = poll->next_gen++;
        // Make room first, so that a failed allocation leaves epoll untouched.
        poll->regs.reserve(poll->regs.size() + 1);
        poll->by_fd.reserve(poll->by_fd.size() + 1);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = gen;
        if (epoll_ctl(poll->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            int err = errno;
            KRP_LOGE("FdPoll AddFd Error,Fd=%d,Err=%d-%s", fd, err, strerror(err));
            return 0;
        }
        poll->regs.emplace(gen, Reg{fd, cb, user});
        poll->by_fd.emplace(fd, gen);
        return 1;
    } catch (...) {
        KRP_LOGE("FdPoll AddFd alloc Error,Fd=%d", fd);
        return 0;
    }
}

KRP_API int FdPoll_DelFd(FdPoll *poll, int fd) {
    if (!poll) return 0;
    std::lock_guard<std::mutex> lk(poll->mu);
    auto it = poll->by_fd.find(fd);
    if (it == poll->by_fd.end()) return 0;
    // The descriptor may already be closed (epoll then dropped it itself), so
    // a failure here does not keep the registration.
    epoll_ctl(poll->epfd, EPOLL_CTL_DEL, fd, nullptr);
    poll->regs.erase(it->second);
    poll->by_fd.erase(it);
    return 1;
}

KRP_API int FdPoll_Del(FdPoll **poll) {
    if (!poll || !*poll) return 0;
    FdPoll *p = *poll;
    if (p->in_turn.load(std::memory_order_acquire)) {
        KRP_LOGE("FdPoll Del refused,Poll=%p: a turn is running", (void *)p);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(g_registry_mu);
        if (g_registry) {
            g_registry->erase(reinterpret_cast<uintptr_t>(p));
            // The last instance takes the table with it, so a library that is
            // closed again (dlclose) leaves no memory behind.
            if (g_registry->empty()) {
                delete g_registry;
                g_registry = nullptr;
            }
        }
    }
    // Timers still alive keep the queue; detaching it first means none of
    // them can reach the eventfd once it is closed.
    krp::TimersDetach(*p->timers);
    CloseFds(p);
    delete p;
    *poll = nullptr;
    return 1;
}

KRP_API int FdPoll_Loop(FdPoll *poll, int max_wait_ms) {
    if (!poll) return 0;
    for (;;) {
        if (!GuardedTurn(poll, max_wait_ms)) return 0;
        if (poll->stop.exchange(false, std::memory_order_acq_rel)) return 1;
    }
}

KRP_API int FdPoll_OnceLoop(FdPoll *poll, int timeout_ms) {
    if (!poll) return 0;
    return GuardedTurn(poll, timeout_ms);
}

KRP_API int FdPoll_Stop(FdPoll *poll) {
    if (!poll) return 0;
    poll->stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (write(poll->wakefd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return 1;
}

} // extern "C"
