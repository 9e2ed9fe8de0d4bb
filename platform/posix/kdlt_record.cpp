// Logging service: the path of one record (kdlt_Log, kdlt_LogSite,
// kdlt_AssertException).
//
// A record carries a level, a context, the source file base name, the
// function, the line and a printf-style text. The level is tested before
// anything else: a record that no output takes is never formatted. A record
// that passes is formatted (kdlt_format_fast.h, inline, and kdlt_format.h;
// no vsnprintf for the record texts' conversions) straight behind its standard-error line prefix
// (kdlt_line.h) in one buffer on the caller's stack (no heap); the sink and
// the second backend get the text from there, and the line goes out from
// there too (kdlt_stderr.cpp). A record of kdlt_LogSite takes the same way
// with the text of its call site's own format function (kdlt_site.h).
//
// A build with a second backend (KDLT_WITH_BACKEND, see kdlt_backend.h)
// lets that backend's level of a registered context decide what passes, and
// hands it each record beside the line on standard error.
#include <cstdarg>
#include <cstring>

#include "kdlt_format_fast.h"
#include "kdlt_line.h"
#include "kdlt_service.h"

namespace {

using kdlt::kLinePrefixMax;
using kdlt::kTextMax;

#ifdef KDLT_WITH_BACKEND
constexpr bool kBackend = true;
#else
constexpr bool kBackend = false;
#endif

// The number of sink calls the calling thread is inside: a record written
// by the sink itself goes to the backends only, since calling the sink again
// from inside it would recurse.
thread_local int t_in_sink = 0;

// Hands rec to the sink. Inline: the record path calls no function of its
// own for it.
__attribute__((always_inline)) inline void CallSink(const kdlt_Record &rec) {
    // One lookup of the thread's count: its address stays in a register
    // across the sink's call instead of being looked up again after it.
    int *in_sink = &t_in_sink;
    __asm__("" : "+r"(in_sink));
    if (*in_sink) return;
    // Counted before the pointer is read (both sequentially consistent): a
    // setter that replaced the pointer sees this record and waits.
    if (kdlt::g_sink_active.fetch_add(1) & kdlt::kGateClosed) kdlt::CallSinkWait();
    if (const kdlt::SinkSlot *slot = kdlt::g_sink.load()) {
        ++*in_sink;
        slot->fn(slot->user, &rec);
        --*in_sink;
    }
    // Release is enough here: the setter's load that sees this decrement
    // takes the call above with it, so the slot is not freed before it ends.
    kdlt::g_sink_active.fetch_sub(1, std::memory_order_release);
}

// Where a record goes, decided before its text is formatted.
struct Target {
    int ctx;
    int level;
    const char *ctx_id;
    bool known;
    bool to_stderr;
    bool to_sink;
};

// The length of the context identifier of t's line: read for a line only.
inline size_t IdLen(const Target &t) { return t.known ? kdlt::g_contexts[t.ctx].id_len : 0; }

// The early level test: whether a record of this level on this context
// reaches any output (the level passes and a sink, the backend or standard
// error takes it). A record that reaches none is not even formatted.
__attribute__((always_inline)) inline bool Resolve(int ctx, int level, Target *t) {
    // A level of 0 or below cannot be filtered meaningfully; such a record is
    // taken as fatal, so it is never lost.
    if (level < KDLT_LEVEL_FATAL) level = KDLT_LEVEL_FATAL;
    const bool known = ctx >= 0 && ctx < kdlt::g_count.load(std::memory_order_acquire);
#ifdef KDLT_WITH_BACKEND
    // The backend's level of a registered context decides, and the backend
    // takes every record of it that passes.
    if (known) {
        if (!kdlt::BackendEnabled(ctx, level)) return false;
    } else
#endif
    {
        int ctx_level;
        if (known) {
            ctx_level = kdlt::g_contexts[ctx].level.load(std::memory_order_relaxed);
        } else {
            const int override_level = kdlt::LevelOverride();
            ctx_level = override_level >= 0 ? override_level : kdlt::kDefaultLevel;
        }
        if (level > ctx_level) return false;
    }
    // The backend takes every record of a registered context that passed;
    // any other record needs standard error or a sink.
    const bool to_stderr = kdlt::StderrEnabled();
    const bool to_sink = kdlt::SinkSet();
    if (!to_stderr && !to_sink && !(kBackend && known)) return false;
    t->ctx = ctx;
    t->level = level;
    t->ctx_id = known ? kdlt::g_contexts[ctx].id : "";
    t->known = known;
    t->to_stderr = to_stderr;
    t->to_sink = to_sink;
    return true;
}

// Hands a record whose text stands at buf + prefix, text_len bytes long, to
// the sink and the backend as it stands and writes its line. Inlined into
// the record functions: one frame for the record. site: the call site of a
// split text, whose plain mark spares the line's search for control
// characters (read only for a line).
__attribute__((always_inline)) inline void Deliver(const Target &t, kdlt_Record &rec, char *buf,
                                                   size_t prefix, size_t text_len,
                                                   const kdlt_Site *site = nullptr) {
    rec.text = buf + prefix;
    // A sink installed since the level test is taken from the next record.
    if (t.to_sink) CallSink(rec);
#ifdef KDLT_WITH_BACKEND
    if (t.known) kdlt::BackendWrite(rec, text_len);
#endif
    if (t.to_stderr)
        kdlt::WriteRecordLine(buf, prefix, text_len, t.level, site != nullptr && site->plain != 0);
}

// The record of t with its source, as the sink sees it; its text follows.
__attribute__((always_inline)) inline void Fill(kdlt_Record *rec, const Target &t, const char *file,
                                                const char *func, int line) {
    rec->ctx = t.ctx;
    rec->level = t.level;
    rec->ctx_id = t.ctx_id;
    rec->file = file;
    rec->func = func;
    rec->line = line;
}

// Formats the record's text straight behind its line prefix, in one buffer
// on the caller's stack, and delivers it.
__attribute__((always_inline)) inline void Emit(const Target &t, const char *file, const char *func,
                                                int line, const char *fmt, va_list args,
                                                va_list ap) {
    kdlt_Record rec;
    Fill(&rec, t, file ? file : "", func ? func : "", line);

    // The text has kTextMax bytes behind a prefix of at most kLinePrefixMax.
    char buf[kLinePrefixMax + kTextMax];
    const size_t prefix =
        t.to_stderr ? kdlt::LinePrefix(buf, rec, IdLen(t), strlen(rec.file), strlen(rec.func)) : 0;
    char *text = buf + prefix;
    size_t text_len = 0;
    text[0] = '\0';
    if (fmt) {
        bool zero_byte;
        const int n = kdlt::FormatRecordFast(text, kTextMax, fmt, args, ap, &zero_byte);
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
    Deliver(t, rec, buf, prefix, text_len);
}

void Emitf(const Target &t, const char *file, const char *func, int line, const char *fmt, ...) {
    // The text takes the arguments from args; ap stays at their start.
    va_list ap;
    va_start(ap, fmt);
    va_list args;
    va_copy(args, ap);
    Emit(t, file, func, line, fmt, args, ap);
    va_end(args);
    va_end(ap);
}

} // namespace

namespace kdlt {

int SinkDepth() { return t_in_sink; }

} // namespace kdlt

extern "C" {

KRP_API void kdlt_Log(int ctx, int level, int reserved, const char *file, const char *func,
                      int line, const char *fmt, ...) {
    (void)reserved;
    Target t;
    if (!Resolve(ctx, level, &t)) return;
    // The text takes the arguments from args; ap stays at their start.
    va_list ap;
    va_start(ap, fmt);
    va_list args;
    va_copy(args, ap);
    Emit(t, file, func, line, fmt, args, ap);
    va_end(args);
    va_end(ap);
}

KRP_API void kdlt_LogSite(int ctx, int level, const kdlt_Site *site, const char *func,
                          size_t func_len, const uintptr_t *args) {
    Target t;
    if (!Resolve(ctx, level, &t)) return;
    kdlt_Record rec;
    if (!func) {
        func = "";
        func_len = 0;
    }
    Fill(&rec, t, site->file, func, site->line);
    // The text has kTextMax bytes behind a prefix of at most kLinePrefixMax,
    // and the site's format the room of KDLT_SITE_BOUND_MAX bytes behind it.
    char buf[kLinePrefixMax + kTextMax + KDLT_SITE_BOUND_MAX];
    size_t prefix = 0;
    if (t.to_stderr) {
        if (func_len == KDLT_FUNC_LEN_UNKNOWN) func_len = strlen(func);
        prefix = kdlt::LinePrefix(buf, rec, IdLen(t), site->file_len, func_len, site->line_text,
                                  site->line_len);
    }
    char *text = buf + prefix;
    size_t text_len = site->format(text, text + kTextMax + KDLT_SITE_BOUND_MAX, args);
    if (text_len >= kTextMax) {
        // Mark a cut text so that a reader does not take it as complete.
        memcpy(text + kTextMax - 4, "...", 4);
        text_len = kTextMax - 1;
    } else {
        text[text_len] = '\0';
    }
    Deliver(t, rec, buf, prefix, text_len, site);
}

KRP_API void kdlt_AssertException(int ctx, const char *file, const char *func, int line, int cond) {
    if (cond) return;
    Target t;
    if (!Resolve(ctx, KDLT_LEVEL_ERROR, &t)) return;
    Emitf(t, file, func, line, "%s", "Assertion failed");
}

} // extern "C"
