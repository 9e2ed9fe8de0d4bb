// Timer service: one-shot timers kept in a min-heap per poll instance and run
// by that instance's turns (fdpoll_epoll.cpp). Start, Stop and Del take the
// queue's mutex, so they may come from any thread while the loop runs; the
// loop releases the mutex around each callback, so a callback may use the
// timer functions on its own timer or on others.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "fdpoll_internal.h"
#include "krp_log.h"
#include "krtimer.h"

#define KRP_LOG_MODULE "krtimer"

namespace kr {
namespace timer {

struct Timer {
    std::shared_ptr<krp::TimerQueue> q;
    Callback cb;
    void *user;
    uint32_t interval_ms;
    // Guarded by q->mu.
    int64_t deadline = 0;
    uint64_t seq = 0;
    size_t pos = SIZE_MAX; // index in q->heap; SIZE_MAX when not armed
};

} // namespace timer
} // namespace kr

namespace {

using kr::timer::Timer;

// The poll instance that Creat uses on this thread. A weak reference: it
// neither keeps a released instance's queue alive nor mistakes a new
// instance at a reused address for the one that was bound.
thread_local std::weak_ptr<krp::TimerQueue> t_bound;

bool Earlier(const Timer *a, const Timer *b) {
    return a->deadline < b->deadline || (a->deadline == b->deadline && a->seq < b->seq);
}

void Place(std::vector<Timer *> &h, size_t i, Timer *t) {
    h[i] = t;
    t->pos = i;
}

void SiftUp(std::vector<Timer *> &h, size_t i) {
    Timer *t = h[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!Earlier(t, h[parent])) break;
        Place(h, i, h[parent]);
        i = parent;
    }
    Place(h, i, t);
}

void SiftDown(std::vector<Timer *> &h, size_t i) {
    Timer *t = h[i];
    const size_t n = h.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && Earlier(h[child + 1], h[child])) ++child;
        if (!Earlier(h[child], t)) break;
        Place(h, i, h[child]);
        i = child;
    }
    Place(h, i, t);
}

// May throw std::bad_alloc, before anything changed.
void HeapPush(std::vector<Timer *> &h, Timer *t) {
    h.push_back(t);
    t->pos = h.size() - 1;
    SiftUp(h, t->pos);
}

void HeapRemove(std::vector<Timer *> &h, Timer *t) {
    const size_t i = t->pos;
    Timer *last = h.back();
    h.pop_back();
    t->pos = SIZE_MAX;
    if (last == t) return;
    Place(h, i, last);
    SiftUp(h, i);
    SiftDown(h, last->pos);
}

} // namespace

namespace krp {

void WakeLocked(TimerQueue &q) {
    if (q.wake_fd < 0 || RunningPoll() == q.owner || !InTurn(q.owner)) return;
    const uint64_t one = 1;
    while (write(q.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int64_t TimersNextDeadline(TimerQueue &q) {
    std::lock_guard<std::mutex> lk(q.mu);
    return q.heap.empty() ? -1 : q.heap.front()->deadline;
}

void TimersRunDue(TimerQueue &q, int64_t now_ns) {
    std::unique_lock<std::mutex> lk(q.mu);
    // Timers armed from here on carry a sequence number at or above the
    // limit. Their deadline is not before now_ns (the clock was read before
    // they were armed), so one of them at the top of the heap means no
    // earlier-armed timer is still due.
    const uint64_t limit = q.next_seq;
    while (!q.heap.empty()) {
        Timer *t = q.heap.front();
        if (t->deadline > now_ns || t->seq >= limit) break;
        HeapRemove(q.heap, t);
        kr::timer::Callback cb = t->cb;
        void *user = t->user;
        lk.unlock();
        // The timer may be restarted, stopped or deleted by its callback; it
        // is not touched after the call.
        cb(t, user);
        lk.lock();
    }
}

void TimersDetach(TimerQueue &q) {
    std::lock_guard<std::mutex> lk(q.mu);
    q.alive = false;
    q.wake_fd = -1;
    q.owner = nullptr;
    for (Timer *t : q.heap)
        t->pos = SIZE_MAX;
    q.heap.clear();
}

} // namespace krp

namespace kr {
namespace timer {

KRP_API int Config(uintptr_t poll) {
    if (poll == 0) {
        t_bound.reset();
        return 1;
    }
    std::shared_ptr<krp::TimerQueue> q = krp::TimerQueueOf(poll);
    if (!q) {
        KRP_LOGE("Timer Config Error,Poll=0x%lx: no such poll instance", (unsigned long)poll);
        return 0;
    }
    t_bound = q;
    return 1;
}

namespace {

// A new stopped timer on the queue q (from the thread's binding or named).
Timer *NewTimer(std::shared_ptr<krp::TimerQueue> q, uint32_t interval_ms, Callback cb, void *user) {
    {
        std::lock_guard<std::mutex> lk(q->mu);
        if (!q->alive) {
            KRP_LOGE("Timer Creat Error: the poll instance was released");
            return nullptr;
        }
    }
    Timer *t = new (std::nothrow) Timer;
    if (!t) {
        KRP_LOGE("Timer alloc Error");
        return nullptr;
    }
    t->q = std::move(q);
    t->cb = cb;
    t->user = user;
    t->interval_ms = interval_ms;
    return t;
}

} // namespace

KRP_API Timer *Creat(uint8_t flags, uint32_t interval_ms, Callback cb, void *user) {
    if (flags != 0 || !cb) return nullptr; // only one-shot timers exist
    std::shared_ptr<krp::TimerQueue> q = t_bound.lock();
    if (!q) {
        KRP_LOGE("Timer Creat Error: no poll instance bound on this thread");
        return nullptr;
    }
    return NewTimer(std::move(q), interval_ms, cb, user);
}

KRP_API Timer *CreatOn(uintptr_t poll, uint8_t flags, uint32_t interval_ms, Callback cb,
                       void *user) {
    if (flags != 0 || !cb) return nullptr;
    std::shared_ptr<krp::TimerQueue> q = krp::TimerQueueOf(poll);
    if (!q) {
        KRP_LOGE("Timer CreatOn Error,Poll=0x%lx: no such poll instance", (unsigned long)poll);
        return nullptr;
    }
    return NewTimer(std::move(q), interval_ms, cb, user);
}

KRP_API int Start(Timer *timer) {
    if (!timer) return 0;
    krp::TimerQueue &q = *timer->q;
    std::lock_guard<std::mutex> lk(q.mu);
    if (!q.alive) {
        KRP_LOGW("Timer Start refused,Timer=%p: its poll instance was released", (void *)timer);
        return 0;
    }
    if (timer->pos != SIZE_MAX) HeapRemove(q.heap, timer);
    timer->deadline = krp::MonoNowNs() + static_cast<int64_t>(timer->interval_ms) * 1000000;
    timer->seq = q.next_seq++;
    try {
        HeapPush(q.heap, timer);
    } catch (...) {
        KRP_LOGE("Timer Start alloc Error,Timer=%p", (void *)timer);
        return 0;
    }
    // A new earliest deadline shortens the wait that may be running now.
    if (timer->pos == 0) krp::WakeLocked(q);
    return 1;
}

KRP_API int Stop(Timer *timer) {
    if (!timer) return 0;
    krp::TimerQueue &q = *timer->q;
    std::lock_guard<std::mutex> lk(q.mu);
    if (timer->pos != SIZE_MAX) HeapRemove(q.heap, timer);
    return 1;
}

KRP_API int Del(Timer **timer) {
    if (!timer || !*timer) return 0;
    Timer *t = *timer;
    {
        std::lock_guard<std::mutex> lk(t->q->mu);
        if (t->pos != SIZE_MAX) HeapRemove(t->q->heap, t);
    }
    delete t; // drops its share of the queue, which may free a detached one
    *timer = nullptr;
    return 1;
}

} // namespace timer
} // namespace kr
