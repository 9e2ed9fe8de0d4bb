/*
 * Keeps one heap-allocated Entry for each started timer, held in the table until Cancel or Expired
 * takes it out. Both erase the table entry first, then delete the timer, and free the Entry last,
 * because the timer's callback is given a pointer to it.
 */
#include "scheduler.h"

#include <utility>

#include "krtimer.h"

namespace simd {

struct Scheduler::Entry {
    Scheduler *owner;
    Id id;
    kr::timer::Timer *timer;
    std::function<void()> fn;
};

Scheduler::~Scheduler() { CancelAll(); }

Scheduler::Id Scheduler::After(uint32_t ms, std::function<void()> fn) {
    auto *e = new Entry{this, next_, nullptr, std::move(fn)};
    e->timer = kr::timer::Creat(0, ms, &Scheduler::Expired, e);
    if (e->timer == nullptr || kr::timer::Start(e->timer) == 0) {
        if (e->timer != nullptr) kr::timer::Del(&e->timer);
        delete e;
        return 0;
    }
    // An id is used up only when the timer has started; ids begin at 1, which leaves 0 free to
    // mean failure.
    entries_[e->id] = e;
    return next_++;
}

void Scheduler::Cancel(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry *e = it->second;
    entries_.erase(it);
    kr::timer::Del(&e->timer);
    delete e;
}

void Scheduler::CancelAll() {
    while (!entries_.empty())
        Cancel(entries_.begin()->first);
}

void Scheduler::Expired(kr::timer::Timer *timer, void *user) {
    auto *e = static_cast<Entry *>(user);
    (void)timer;
    // The entry leaves the table before fn runs, so fn may schedule and
    // cancel freely, also its own id.
    e->owner->entries_.erase(e->id);
    std::function<void()> fn = std::move(e->fn);
    kr::timer::Del(&e->timer);
    delete e;
    if (fn) fn();
}

} // namespace simd
