// Deferred work on the service's poll loop: one-shot timers of the platform's
// timer service, each running a function once. Everything runs on the loop
// thread, so a slow answer never holds up the other clients.
#ifndef KBT_SIMD_SCHEDULER_H
#define KBT_SIMD_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <map>

namespace kr {
namespace timer {
struct Timer;
} // namespace timer
} // namespace kr

namespace simd {

class Scheduler {
public:
    using Id = uint64_t;

    Scheduler() = default;
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Runs fn on the loop thread once ms milliseconds have passed. Returns
    // its id, or 0 when no timer could be made (fn is then not kept).
    // Functions due at the same moment run in the order they were scheduled.
    Id After(uint32_t ms, std::function<void()> fn);
    // Drops a function that has not run yet; unknown ids are ignored.
    void Cancel(Id id);
    // Drops everything; needed before the poll instance is released.
    void CancelAll();
    size_t pending() const { return entries_.size(); }

private:
    struct Entry;
    static void Expired(kr::timer::Timer *timer, void *user);
    std::map<Id, Entry *> entries_;
    Id next_ = 1;
};

} // namespace simd

#endif // KBT_SIMD_SCHEDULER_H
