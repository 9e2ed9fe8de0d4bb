// Logging service with standard error as its backend.
//
// A record is formatted into bounded buffers on the caller's stack (no heap)
// and written as one line with a single write(), so lines of several threads
// never interleave (pipes keep writes up to PIPE_BUF whole; a line is kept
// well below that). Line form:
//   "<ctx id> <level letter> <file>.<func>:<line> <text>"
// with "-" as the id when the record names no registered context.
//
// KDLT_STDERR=0 in the environment, read at the first record, silences the
// standard-error backend; a sink (kdlt_SetSink) still receives every record.
// KDLT_LEVEL=0..6, read at the first registration or record, replaces the
// level of every context and the default level of records without one.
//
// A build with a second backend (KDLT_WITH_BACKEND, see kdlt_backend.h)
// registers every context there too, lets that backend's level of the
// context decide what passes, and hands it each record beside the line here.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kdlt.h"
#include "kdlt_backend.h"

namespace {

constexpr int kMaxContexts = kdlt::kMaxContexts;
constexpr int kDefaultLevel = KDLT_LEVEL_INFO;
constexpr size_t kTextMax = 1024;
constexpr size_t kLineMax = 1536;

struct Context {
    char id[5];
    char desc[64];
    int level;
    int trace;
};

// Entries below g_count are complete and never change again; registration
// appends under g_reg_mu and publishes the new count with release order.
Context g_contexts[kMaxContexts];
std::atomic<int> g_count{0};
std::mutex g_reg_mu;

// The sink. Loggers count themselves in g_sink_active while they call it, so
// that kdlt_SetSink can wait until the old sink is no longer running.
std::mutex g_sink_mu;
std::condition_variable g_sink_cv;
kdlt_Sink g_sink = nullptr;
void *g_sink_user = nullptr;
int g_sink_active = 0;
std::atomic<bool> g_sink_set{false};
thread_local int t_in_sink = 0;

bool StderrEnabled() {
    static const bool enabled = [] {
        const char *v = getenv("KDLT_STDERR");
        return !(v && strcmp(v, "0") == 0);
    }();
    return enabled;
}

// The level from KDLT_LEVEL, or -1 when it is unset or not 0 to 6.
int LevelOverride() {
    static const int level = [] {
        const char *v = getenv("KDLT_LEVEL");
        return (v && v[0] >= '0' && v[0] <= '6' && v[1] == '\0') ? v[0] - '0' : -1;
    }();
    return level;
}

// Registers a new table entry with the build's second backend, if there is
// one; nullptr on success, else the reason of the failure.
const char *RegisterWithBackend(int ctx, const char *id, const char *desc, int level, int trace) {
#ifdef KDLT_WITH_BACKEND
    return kdlt::BackendRegContext(ctx, id, desc ? desc : "", level, trace);
#else
    (void)ctx, (void)id, (void)desc, (void)level, (void)trace;
    return nullptr;
#endif
}

char LevelLetter(int level) {
    static const char letters[] = "FEWIDV";
    return (level >= 1 && level <= 6) ? letters[level - 1] : '?';
}

void CallSink(const kdlt_Record &rec) {
    if (!g_sink_set.load(std::memory_order_acquire)) return;
    // A record written by the sink itself goes to the backend only: calling
    // the sink again from inside it would recurse.
    if (t_in_sink) return;
    kdlt_Sink sink;
    void *user;
    {
        std::lock_guard<std::mutex> lk(g_sink_mu);
        sink = g_sink;
        user = g_sink_user;
        if (!sink) return;
        ++g_sink_active;
    }
    ++t_in_sink;
    sink(user, &rec);
    --t_in_sink;
    {
        std::lock_guard<std::mutex> lk(g_sink_mu);
        if (--g_sink_active == 0) g_sink_cv.notify_all();
    }
}

void WriteLine(const kdlt_Record &rec) {
    char line[kLineMax];
    int n = snprintf(line, sizeof line - 1, "%s %c %s.%s:%d %s", rec.ctx_id[0] ? rec.ctx_id : "-",
                     LevelLetter(rec.level), rec.file, rec.func, rec.line, rec.text);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[len++] = '\n';
    // One write for the whole line; only an interrupted or short write (a
    // full non-blocking descriptor, a signal) is continued.
    const char *p = line;
    while (len > 0) {
        ssize_t w = write(STDERR_FILENO, p, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
}

// Whether a record of this level on this context would reach any output:
// the level passes and a sink, the backend or standard error takes it. A
// record that reaches none is not even formatted.
bool Wanted(int ctx, int level) {
    if (level < KDLT_LEVEL_FATAL) level = KDLT_LEVEL_FATAL;
    const bool known = ctx >= 0 && ctx < g_count.load(std::memory_order_acquire);
#ifdef KDLT_WITH_BACKEND
    if (known) return kdlt::BackendEnabled(ctx, level);
#endif
    int ctx_level = LevelOverride() >= 0 ? LevelOverride() : kDefaultLevel;
    if (known) ctx_level = g_contexts[ctx].level;
    if (level > ctx_level) return false;
    return g_sink_set.load(std::memory_order_acquire) || StderrEnabled();
}

void Emit(int ctx, int level, const char *file, const char *func, int line, const char *text) {
    // A level of 0 or below cannot be filtered meaningfully; such a record is
    // taken as fatal, so it is never lost.
    if (level < KDLT_LEVEL_FATAL) level = KDLT_LEVEL_FATAL;
    int ctx_level = LevelOverride() >= 0 ? LevelOverride() : kDefaultLevel;
    const char *ctx_id = "";
    const bool known = ctx >= 0 && ctx < g_count.load(std::memory_order_acquire);
    if (known) {
        ctx_level = g_contexts[ctx].level;
        ctx_id = g_contexts[ctx].id;
    }
#ifdef KDLT_WITH_BACKEND
    if (known ? !kdlt::BackendEnabled(ctx, level) : level > ctx_level) return;
#else
    if (level > ctx_level) return;
#endif

    kdlt_Record rec;
    rec.ctx = ctx;
    rec.level = level;
    rec.ctx_id = ctx_id;
    rec.file = file ? file : "";
    rec.func = func ? func : "";
    rec.line = line;
    rec.text = text;
    CallSink(rec);
#ifdef KDLT_WITH_BACKEND
    if (known) kdlt::BackendWrite(rec);
#endif
    if (StderrEnabled()) WriteLine(rec);
}

} // namespace

extern "C" {

KRP_API int kdlt_RegContext(const char *id, const char *desc, int level, int trace) {
    if (!id || id[0] == '\0' || strlen(id) > 4) return -1;
    // Level 0 turns a context off; 1 to 6 pass records up to that level.
    if (level < 0 || level > KDLT_LEVEL_VERBOSE) return -1;
    if (LevelOverride() >= 0) level = LevelOverride();
    const char *refused = "context table full";
    {
        std::lock_guard<std::mutex> lk(g_reg_mu);
        const int count = g_count.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            // The first registration of an identifier fixes its level.
            if (strcmp(g_contexts[i].id, id) == 0) return i;
        }
        if (count < kMaxContexts) refused = RegisterWithBackend(count, id, desc, level, trace);
        if (count < kMaxContexts && !refused) {
            Context &c = g_contexts[count];
            snprintf(c.id, sizeof c.id, "%s", id);
            snprintf(c.desc, sizeof c.desc, "%s", desc ? desc : "");
            c.level = level;
            c.trace = trace;
            g_count.store(count + 1, std::memory_order_release);
            return count;
        }
    }
    // Written outside the lock: a sink may register contexts itself.
    kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "kdlt", __func__, __LINE__, "RegContext Error,Id=%s: %s", id,
             refused);
    return -1;
}

KRP_API void kdlt_Log(int ctx, int level, int reserved, const char *file, const char *func,
                      int line, const char *fmt, ...) {
    (void)reserved;
    if (!Wanted(ctx, level)) return;
    char text[kTextMax];
    text[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        if (n < 0) {
            snprintf(text, sizeof text, "(bad format)");
        } else if (static_cast<size_t>(n) >= sizeof text) {
            // Mark a cut text so that a reader does not take it as complete.
            memcpy(text + sizeof text - 4, "...", 4);
        }
    }
    Emit(ctx, level, file, func, line, text);
}

KRP_API void kdlt_AssertException(int ctx, const char *file, const char *func, int line,
                                  int cond) {
    if (cond) return;
    Emit(ctx, KDLT_LEVEL_ERROR, file, func, line, "Assertion failed");
}

KRP_API void kdlt_SetSink(kdlt_Sink sink, void *user) {
    std::unique_lock<std::mutex> lk(g_sink_mu);
    g_sink = sink;
    g_sink_user = user;
    g_sink_set.store(sink != nullptr, std::memory_order_release);
    // When this returns, the previous sink is not running on another thread
    // and is not called again. A sink that changes the sink itself only waits
    // for the others.
    const int own = t_in_sink;
    g_sink_cv.wait(lk, [own] { return g_sink_active <= own; });
}

} // extern "C"
