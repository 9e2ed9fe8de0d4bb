// The state that the files of the logging service share. Not part of the
// installed interface.
//
//   kdlt_context.cpp  the context table, registration and the levels
//   kdlt_sink.cpp     the application's or a test's sink
//   kdlt_stderr.cpp   the standard-error switch and the line of a record
//   kdlt_hold.cpp     the lines held between kdlt_HoldBegin and kdlt_HoldEnd
//   kdlt_record.cpp   kdlt_Log: the level test, the text, the outputs
//
// What a record reads on its way (the table, the levels, the switches) is
// reached here without a call: the readers below are inline and each is one
// relaxed load once the environment was read.
#ifndef KDLT_SERVICE_H
#define KDLT_SERVICE_H

#include <atomic>
#include <cstddef>

#include "kdlt.h"
#include "kdlt_backend.h"

namespace kdlt {

constexpr int kDefaultLevel = KDLT_LEVEL_INFO;
constexpr size_t kTextMax = 1024;
constexpr size_t kLineMax = 1536;
// A line is at most kLineMax - 1 bytes with its line feed.
constexpr size_t kLinePrefixMax = kLineMax - 2;

// A value of the switches below before the environment was read.
constexpr int kUnread = -2;

struct Context {
    char id[5]; // zero-padded
    unsigned char id_len;
    char desc[64];
    std::atomic<int> level; // kdlt_SetLevel may change it while records pass
    int trace;
};

// Entries below g_count are complete; only their level changes again.
// Registration appends under the registration lock and publishes the new
// count with release order.
extern Context g_contexts[kMaxContexts];
extern std::atomic<int> g_count;

// The level that replaces every context's level and the default level of
// records without a context (KDLT_LEVEL, then kdlt_SetLevel), or -1 for
// none; kUnread until the environment was read.
extern std::atomic<int> g_level_override;
int ReadLevelOverride();
// Sets kdlt_PassLevel from the levels as they stand.
void UpdatePassLevel();
inline int LevelOverride() {
    const int v = g_level_override.load(std::memory_order_relaxed);
    return v != kUnread ? v : ReadLevelOverride();
}

// Whether the standard-error lines are written (KDLT_STDERR, then
// kdlt_SetStderr): 1 or 0, kUnread until the environment was read.
extern std::atomic<int> g_stderr_on;
int ReadStderrOn();
inline bool StderrEnabled() {
    const int v = g_stderr_on.load(std::memory_order_relaxed);
    return (v != kUnread ? v : ReadStderrOn()) != 0;
}

// Whether a sink is installed, and what the record path (kdlt_record.cpp)
// and the setters (kdlt_sink.cpp) share to hand records to it.
//
// The sink is published as one pointer, so that a record reads it without
// a lock. Records count themselves in g_sink_active before they read it and
// until they are out of it, so that a setter, after replacing it, can wait
// until no record uses the old one and then free it. While a setter waits
// it closes a gate (kGateClosed, a bit of the same word) that holds new
// records back before they count themselves: records that keep coming on
// other threads cannot keep the count above zero for ever.
struct SinkSlot {
    kdlt_Sink fn;
    void *user;
    void (*release)(void *user);
};
extern std::atomic<SinkSlot *> g_sink;
constexpr unsigned kGateClosed = 1u << 31;
extern std::atomic<unsigned> g_sink_active;
inline bool SinkSet() { return g_sink.load(std::memory_order_relaxed) != nullptr; }
// Waits, counted, until the gate is open again.
void CallSinkWait();
// The number of sink calls the calling thread is inside (a sink that writes
// a record, or that changes the sink). The record path (kdlt_record.cpp)
// keeps the count and hands records to the sink.
int SinkDepth();

// Whether any of the len bytes at s is a control character (below 0x20, or
// 0x7f); eight bytes at a time.
bool HasControl(const char *s, size_t len);

// Writes the line of a text with control characters, each one escaped.
void WriteEscapedLine(const char *prefix, size_t prefix_len, const char *text, size_t text_len,
                      int level);

// Writes one whole line of a record of this level, or adds it to the
// calling thread's held lines.
void PutLine(const char *line, size_t len, int level);

} // namespace kdlt

#endif // KDLT_SERVICE_H
