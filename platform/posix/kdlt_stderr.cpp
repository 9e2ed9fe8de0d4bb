// Logging service with standard error as its backend.
//
// The level is tested before anything else: a record that no output takes
// is never formatted. A record that passes is formatted (kdlt_format.h, no
// vsnprintf for the record texts' conversions) straight behind its line
// prefix in one buffer on the caller's stack (no heap); the sink and the
// backend get the text from there, and the line goes out with a single
// write(), so lines of several threads never interleave (pipes keep writes
// up to PIPE_BUF whole; a line is kept well below that). Line form:
//   "<ctx id> <level letter> <file>.<func>:<line> <text>"
// with "-" as the id when the record names no registered context. Control
// characters of the text are written escaped (\n, \r, \t, \xHH), so one
// record is always one line; the sink and the backend get the text as it is.
//
// Between kdlt_HoldBegin and kdlt_HoldEnd the lines of the calling thread
// are gathered in its hold buffer instead, and go out with one write() at
// the outermost kdlt_HoldEnd (also when the buffer would overflow, and at
// once with an error or fatal record). The buffer holds at most PIPE_BUF
// bytes, so that such a write stays whole on a pipe too.
//
// KDLT_STDERR=0 in the environment, read at the first record, silences the
// standard-error backend; a sink (kdlt_SetSink) still receives every record.
// KDLT_LEVEL=0..6, read at the first registration or record, replaces the
// level of every context and the default level of records without one.
//
// A build with a second backend (KDLT_WITH_BACKEND, see kdlt_backend.h)
// registers every context there too, lets that backend's level of the
// context decide what passes, and hands it each record beside the line here.
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "kdlt.h"
#include "kdlt_backend.h"
#include "kdlt_format.h"

namespace {

constexpr int kMaxContexts = kdlt::kMaxContexts;
constexpr int kDefaultLevel = KDLT_LEVEL_INFO;
constexpr size_t kTextMax = 1024;
constexpr size_t kLineMax = 1536;
// A line is at most kLineMax - 1 bytes with its line feed.
constexpr size_t kLinePrefixMax = kLineMax - 2;

struct Context {
    char id[5]; // zero-padded
    unsigned char id_len;
    char desc[64];
    int level;
    int trace;
};

// Entries below g_count are complete and never change again; registration
// appends under g_reg_mu and publishes the new count with release order.
Context g_contexts[kMaxContexts];
std::atomic<int> g_count{0};
std::mutex g_reg_mu;

// The sink, published as one pointer so that a logger reads it without a
// lock. Loggers count themselves in g_sink_active before they read it and
// until they are out of it, so that kdlt_SetSink, after replacing it, can
// wait until no logger uses the old one and then free it.
struct SinkSlot {
    kdlt_Sink fn;
    void *user;
};
std::atomic<SinkSlot *> g_sink{nullptr};
std::atomic<int> g_sink_active{0};
// Initial-exec: the library is linked, not opened late with dlopen, so the
// variable is reached without a call to the dynamic linker on every record.
__attribute__((tls_model("initial-exec"))) thread_local int t_in_sink = 0;

// The calling thread's held lines (kdlt_HoldBegin). The depth is reached
// without a call to the dynamic linker on every record; the buffer, larger
// than the static TLS room a library may take, with the default model.
constexpr size_t kHoldMax = PIPE_BUF;
static_assert(kHoldMax >= kLineMax, "a held line always fits in an empty buffer");
__attribute__((tls_model("initial-exec"))) thread_local int t_hold_depth = 0;
struct HeldLines {
    size_t len = 0;
    char buf[kHoldMax];
};
thread_local HeldLines t_held;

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

bool SinkSet() { return g_sink.load(std::memory_order_relaxed) != nullptr; }

void CallSink(const kdlt_Record &rec) {
    if (!SinkSet()) return;
    // A record written by the sink itself goes to the backend only: calling
    // the sink again from inside it would recurse.
    if (t_in_sink) return;
    // Counted before the pointer is read (both sequentially consistent): a
    // kdlt_SetSink that replaced the pointer sees this logger and waits.
    g_sink_active.fetch_add(1);
    if (const SinkSlot *slot = g_sink.load()) {
        ++t_in_sink;
        slot->fn(slot->user, &rec);
        --t_in_sink;
    }
    // Release is enough here: kdlt_SetSink's load that sees this decrement
    // takes the call above with it, so the slot is not freed before it ends.
    g_sink_active.fetch_sub(1, std::memory_order_release);
}

// Appends s to the line at *n, stopping at kLinePrefixMax.
inline void PutPrefix(char *line, size_t *n, const char *s, size_t len) {
    const size_t room = kLinePrefixMax - *n;
    if (len > room) len = room;
    kdlt::CopyShort(line + *n, s, len);
    *n += len;
}

// Writes "<ctx id> <level letter> <file>.<func>:<line> " into line and
// returns its length, at most kLinePrefixMax: the text follows it. id_len
// is the length of rec.ctx_id, a table entry's zero-padded identifier of at
// most four bytes, or 0 for a record of no registered context.
__attribute__((always_inline)) inline size_t LinePrefix(char *line, const kdlt_Record &rec,
                                                        size_t id_len) {
    size_t n = 1;
    if (id_len == 0) {
        line[0] = '-';
    } else {
        memcpy(line, rec.ctx_id, 4);
        n = id_len;
    }
    line[n++] = ' ';
    line[n++] = LevelLetter(rec.level);
    line[n++] = ' ';
    PutPrefix(line, &n, rec.file, strlen(rec.file));
    PutPrefix(line, &n, ".", 1);
    PutPrefix(line, &n, rec.func, strlen(rec.func));
    // ":<line> ": at most 13 bytes.
    char num[24];
    const unsigned v =
        rec.line < 0 ? 0u - static_cast<unsigned>(rec.line) : static_cast<unsigned>(rec.line);
    const size_t sign = rec.line < 0 ? 1 : 0;
    const size_t len = 1 + sign + kdlt::DecimalDigits(v) + 1;
    char *d = n + sizeof num <= kLinePrefixMax ? line + n : num;
    d[0] = ':';
    d[1] = '-';
    kdlt::PutDecimal(d + len - 1, v);
    d[len - 1] = ' ';
    if (d == num) {
        PutPrefix(line, &n, num, len);
    } else {
        n += len;
    }
    return n;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whether any of the eight bytes at s is a control character: with t the
// low seven bits of a byte, t + 0x60 lacks the high bit when t < 0x20 and
// t + 1 has it when t is 0x7f; neither sum carries into the next byte, and
// a byte with its own high bit set is no control character.
inline bool ControlInWord(const char *s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    uint64_t x;
    memcpy(&x, s, sizeof x);
    const uint64_t t = x & ~kHigh;
    return (~x & (~(t + 0x60 * kOnes) | (t + kOnes)) & kHigh) != 0;
}

// Whether any of the len bytes at s is a control character; eight bytes at
// a time, the last word overlapping the one before it.
bool HasControl(const char *s, size_t len) {
    if (len < 8) {
        for (size_t i = 0; i < len; ++i)
            if (IsControl(static_cast<unsigned char>(s[i]))) return true;
        return false;
    }
    for (size_t i = 0; i + 8 < len; i += 8)
        if (ControlInWord(s + i)) return true;
    return ControlInWord(s + len - 8);
}

// Writes the whole line with one write(); only an interrupted or short
// write (a full non-blocking descriptor, a signal) is continued.
void WriteAll(const char *p, size_t len) {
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

void FlushHeld() {
    HeldLines &h = t_held;
    if (h.len == 0) return;
    WriteAll(h.buf, h.len);
    h.len = 0;
}

// Writes one whole line of a record of this level, or adds it to the
// thread's held lines.
void PutLine(const char *line, size_t len, int level) {
    if (t_hold_depth == 0) {
        WriteAll(line, len);
        return;
    }
    HeldLines &h = t_held;
    if (h.len + len > kHoldMax) FlushHeld();
    memcpy(h.buf + h.len, line, len);
    h.len += len;
    // An error or fatal record is not held: the process may end after it.
    if (level <= KDLT_LEVEL_ERROR) FlushHeld();
}

// The line of a text with control characters: each one becomes an escape
// (\n, \r, \t, otherwise \xHH), so that the record stays one line and a
// line feed in a name cannot start a line of its own. An escape is never
// cut in half at the end of a long line.
void WriteEscapedLine(const char *prefix, size_t prefix_len, const char *text, size_t text_len,
                      int level) {
    char line[kLineMax];
    memcpy(line, prefix, prefix_len);
    size_t n = prefix_len;
    for (size_t i = 0; i < text_len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char esc[4];
        size_t k = 1;
        esc[0] = static_cast<char>(c);
        if (IsControl(c)) {
            static const char hex[] = "0123456789abcdef";
            esc[0] = '\\';
            k = 2;
            if (c == '\n')
                esc[1] = 'n';
            else if (c == '\r')
                esc[1] = 'r';
            else if (c == '\t')
                esc[1] = 't';
            else {
                esc[1] = 'x';
                esc[2] = hex[c >> 4];
                esc[3] = hex[c & 0xf];
                k = 4;
            }
        }
        if (n + k > kLinePrefixMax) break;
        memcpy(line + n, esc, k);
        n += k;
    }
    line[n++] = '\n';
    PutLine(line, n, level);
}

// Where a record goes, decided before its text is formatted.
struct Target {
    int ctx;
    int level;
    const char *ctx_id;
    size_t ctx_id_len;
    bool known;
};

// The early level test: whether a record of this level on this context
// reaches any output (the level passes and a sink, the backend or standard
// error takes it). A record that reaches none is not even formatted.
bool Resolve(int ctx, int level, Target *t) {
    // A level of 0 or below cannot be filtered meaningfully; such a record is
    // taken as fatal, so it is never lost.
    if (level < KDLT_LEVEL_FATAL) level = KDLT_LEVEL_FATAL;
    const bool known = ctx >= 0 && ctx < g_count.load(std::memory_order_acquire);
#ifdef KDLT_WITH_BACKEND
    // The backend's level of a registered context decides, and the backend
    // takes every record of it that passes.
    if (known) {
        if (!kdlt::BackendEnabled(ctx, level)) return false;
    } else
#endif
    {
        const int ctx_level = known ? g_contexts[ctx].level
                                    : (LevelOverride() >= 0 ? LevelOverride() : kDefaultLevel);
        if (level > ctx_level) return false;
        if (!SinkSet() && !StderrEnabled()) return false;
    }
    t->ctx = ctx;
    t->level = level;
    t->ctx_id = known ? g_contexts[ctx].id : "";
    t->ctx_id_len = known ? g_contexts[ctx].id_len : 0;
    t->known = known;
    return true;
}

// Formats the record's text straight behind its line prefix, in one buffer
// on the caller's stack, hands it to the sink and the backend as it stands
// and writes the line. Inlined into kdlt_Log: one frame for the record.
__attribute__((always_inline)) inline void Emit(const Target &t, const char *file, const char *func,
                                                int line, const char *fmt, va_list ap) {
    kdlt_Record rec;
    rec.ctx = t.ctx;
    rec.level = t.level;
    rec.ctx_id = t.ctx_id;
    rec.file = file ? file : "";
    rec.func = func ? func : "";
    rec.line = line;

    // The text has kTextMax bytes behind a prefix of at most kLinePrefixMax.
    char buf[kLinePrefixMax + kTextMax];
    const bool to_stderr = StderrEnabled();
    const size_t prefix = to_stderr ? LinePrefix(buf, rec, t.ctx_id_len) : 0;
    char *text = buf + prefix;
    size_t text_len = 0;
    text[0] = '\0';
    if (fmt) {
        bool zero_byte;
        const int n = kdlt::FormatRecordV(text, kTextMax, fmt, ap, &zero_byte);
        if (n < 0) {
            memcpy(text, "(bad format)", sizeof "(bad format)");
            text_len = sizeof "(bad format)" - 1;
        } else if (static_cast<size_t>(n) >= kTextMax) {
            // Mark a cut text so that a reader does not take it as complete.
            memcpy(text + kTextMax - 4, "...", 4);
            text_len = kTextMax - 1;
        } else {
            text_len = static_cast<size_t>(n);
        }
        // A %c of zero ends the text there, for every output alike.
        if (zero_byte) text_len = strnlen(text, text_len);
    }
    rec.text = text;
    CallSink(rec);
#ifdef KDLT_WITH_BACKEND
    if (t.known) kdlt::BackendWrite(rec, text_len);
#endif
    if (!to_stderr) return;

    if (HasControl(text, text_len)) {
        WriteEscapedLine(buf, prefix, text, text_len, t.level);
        return;
    }
    size_t len = prefix + text_len;
    if (len > kLinePrefixMax) len = kLinePrefixMax;
    buf[len++] = '\n';
    PutLine(buf, len, t.level);
}

void Emitf(const Target &t, const char *file, const char *func, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Emit(t, file, func, line, fmt, ap);
    va_end(ap);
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
            c.id_len = static_cast<unsigned char>(strlen(c.id));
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
    Target t;
    if (!Resolve(ctx, level, &t)) return;
    va_list ap;
    va_start(ap, fmt);
    Emit(t, file, func, line, fmt, ap);
    va_end(ap);
}

KRP_API void kdlt_AssertException(int ctx, const char *file, const char *func, int line, int cond) {
    if (cond) return;
    Target t;
    if (!Resolve(ctx, KDLT_LEVEL_ERROR, &t)) return;
    Emitf(t, file, func, line, "%s", "Assertion failed");
}

KRP_API void kdlt_HoldBegin(void) { ++t_hold_depth; }

KRP_API void kdlt_HoldEnd(void) {
    if (t_hold_depth == 0) return;
    if (--t_hold_depth == 0) FlushHeld();
}

KRP_API void kdlt_SetSink(kdlt_Sink sink, void *user) {
    SinkSlot *slot = nullptr;
    if (sink) {
        slot = new (std::nothrow) SinkSlot{sink, user};
        if (!slot) return;
    }
    SinkSlot *old = g_sink.exchange(slot);
    // When this returns, the previous sink is not running on another thread
    // and is not called again. A sink that changes the sink itself only waits
    // for the others.
    const int own = t_in_sink;
    while (g_sink_active.load() > own)
        std::this_thread::yield();
    delete old;
}

} // extern "C"
