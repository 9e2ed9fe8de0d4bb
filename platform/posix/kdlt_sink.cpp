// Logging service: the sink that receives every record that passes, beside
// the backends (kdlt_SetSink, kdlt_SetSinkOwned).
//
// The sink is published as one pointer, so that a record reads it without
// a lock. Records count themselves in g_sink_active before they read it and
// until they are out of it, so that a setter, after replacing it, can wait
// until no record uses the old one and then free it. While a setter waits
// it closes a gate (kGateClosed, a bit of the same word) that holds new
// records back before they count themselves: records that keep coming on
// other threads cannot keep the count above zero for ever.
#include <new>
#include <thread>

#include "kdlt_service.h"

namespace kdlt {

struct SinkSlot {
    kdlt_Sink fn;
    void *user;
    void (*release)(void *user);
};

std::atomic<SinkSlot *> g_sink{nullptr};

} // namespace kdlt

namespace {

using kdlt::g_sink;
using kdlt::SinkSlot;

constexpr unsigned kGateClosed = 1u << 31;
std::atomic<unsigned> g_sink_active{0};
// The number of sink calls the calling thread is inside (a sink that writes
// a record, or that changes the sink).
thread_local int t_in_sink = 0;

// Installs slot (nullptr: no sink), waits until the previous sink is not
// running on another thread, and frees it. A sink that changes the sink
// itself only waits for the others.
void Replace(SinkSlot *slot) {
    SinkSlot *old = g_sink.exchange(slot);
    const int own = t_in_sink;
    // The gate is this setter's while it holds it; a second setter waits
    // behind the first one's gate and takes it when it opens.
    bool gate = false;
    for (;;) {
        if (!gate) gate = (g_sink_active.fetch_or(kGateClosed) & kGateClosed) == 0;
        if ((g_sink_active.load() & ~kGateClosed) <= static_cast<unsigned>(own)) break;
        std::this_thread::yield();
    }
    if (gate) g_sink_active.fetch_and(~kGateClosed);
    if (old && old->release) old->release(old->user);
    delete old;
}

} // namespace

namespace kdlt {

void CallSink(const kdlt_Record &rec) {
    // A record written by the sink itself goes to the backends only: calling
    // the sink again from inside it would recurse.
    int &in_sink = t_in_sink;
    if (in_sink) return;
    // Counted before the pointer is read (both sequentially consistent): a
    // setter that replaced the pointer sees this record and waits. Behind a
    // closed gate the record steps back and waits until it opens.
    while (g_sink_active.fetch_add(1) & kGateClosed) {
        g_sink_active.fetch_sub(1);
        while (g_sink_active.load() & kGateClosed)
            std::this_thread::yield();
    }
    if (const SinkSlot *slot = g_sink.load()) {
        ++in_sink;
        slot->fn(slot->user, &rec);
        --in_sink;
    }
    // Release is enough here: the setter's load that sees this decrement
    // takes the call above with it, so the slot is not freed before it ends.
    g_sink_active.fetch_sub(1, std::memory_order_release);
}

} // namespace kdlt

extern "C" {

KRP_API void kdlt_SetSink(kdlt_Sink sink, void *user) { kdlt_SetSinkOwned(sink, user, nullptr); }

KRP_API int kdlt_SetSinkOwned(kdlt_Sink sink, void *user, void (*release)(void *user)) {
    SinkSlot *slot = nullptr;
    if (sink) {
        slot = new (std::nothrow) SinkSlot{sink, user, release};
        if (!slot) return -1;
    }
    Replace(slot);
    return 0;
}

} // extern "C"
