// Logging service: the sink that receives every record that passes, beside
// the backends (kdlt_SetSink, kdlt_SetSinkOwned).
//
// How a setter waits for the records that still use the sink it replaced:
// kdlt_service.h; how a record reaches the sink: kdlt_record.cpp.
#include <new>
#include <thread>

#include "kdlt_service.h"

namespace kdlt {

std::atomic<SinkSlot *> g_sink{nullptr};
std::atomic<unsigned> g_sink_active{0};

} // namespace kdlt

namespace {

using kdlt::g_sink;
using kdlt::g_sink_active;
using kdlt::kGateClosed;
using kdlt::SinkSlot;

// Installs slot (nullptr: no sink), waits until the previous sink is not
// running on another thread, and frees it. A sink that changes the sink
// itself only waits for the others.
void Replace(SinkSlot *slot) {
    SinkSlot *old = g_sink.exchange(slot);
    const int own = kdlt::SinkDepth();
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

void CallSinkWait() {
    // Behind a closed gate the record steps back and waits until it opens.
    do {
        g_sink_active.fetch_sub(1);
        while (g_sink_active.load() & kGateClosed)
            std::this_thread::yield();
    } while (g_sink_active.fetch_add(1) & kGateClosed);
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
