/*
 * Logging service: records in the DLT manner on registered contexts.
 *
 * A record carries a level (1 fatal, 2 error, 3 warning, 4 information,
 * 5 debug, 6 verbose), the source file base name, the function, the line and
 * a printf-style text. Records above their context's level are dropped. The
 * default backend writes one line per record on standard error.
 *
 * Threads: every function may be called from any thread.
 */
#ifndef KDLT_H
#define KDLT_H

#include <stddef.h>
#include <stdint.h>

#include "krp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KDLT_LEVEL_FATAL 1
#define KDLT_LEVEL_ERROR 2
#define KDLT_LEVEL_WARN 3
#define KDLT_LEVEL_INFO 4
#define KDLT_LEVEL_DEBUG 5
#define KDLT_LEVEL_VERBOSE 6

/* Registers a context (identifier of up to four characters, description,
 * default level, trace status) and returns its context word, or -1 on
 * failure. Registering the same identifier again returns the same word.
 * While a level was set (KDLT_LEVEL, kdlt_SetLevel) the context takes that
 * one instead of level. */
KRP_API int kdlt_RegContext(const char *id, const char *desc, int level, int trace);

/* Sets the level (0 none, 1 fatal .. 6 verbose) of every context registered
 * so far and of those registered later, and the default level of records
 * without a context, as KDLT_LEVEL does at start-up. In a build with a
 * second backend the backend's level of each context is set too. Returns 0,
 * or -1 (nothing changed) for a level outside 0 to 6. */
KRP_API int kdlt_SetLevel(int level);

/* Switches the standard-error lines off (on 0) or on (otherwise), as
 * KDLT_STDERR=0 does at start-up; the sink and a second backend still get
 * every record. */
KRP_API void kdlt_SetStderr(int on);

/* The most verbose level at which any record can pass: the highest level of
 * the registered contexts and of records without a context. A record of a
 * level above it is dropped by kdlt_Log before anything else, so a caller
 * may skip the call (KDLT_MAY_PASS). It is 6 until the levels are known and
 * in a build whose second backend decides the levels. Written by the
 * service only; read it with a relaxed atomic load. */
KRP_API extern unsigned char kdlt_PassLevel;

/* Nonzero when a record of this level may pass on some context: a test of
 * one byte before the call of kdlt_Log, never a record lost (kdlt_Log
 * still decides for the record's own context). */
#define KDLT_MAY_PASS(level) ((level) <= (int)__atomic_load_n(&kdlt_PassLevel, __ATOMIC_RELAXED))

/* Writes one record on context ctx. A ctx of -1 or -2 (failed or missing
 * registration) is accepted: the record goes out at the default level 4,
 * without a context identifier. reserved is 0. */
KRP_API void kdlt_Log(int ctx, int level, int reserved, const char *file, const char *func,
                      int line, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;

/* A record text formatted by code made for its call site when the caller
 * was compiled (kdlt_site.h builds it from a format literal with bare %d
 * %i %u %x %X %s %c and %% only), so that nothing of the format is scanned
 * and no variable argument is fetched while a record is written.
 *
 * format writes the text at dst, with no terminating zero, from args (one
 * word per conversion, in their order: an integer converted to unsigned
 * int, a string as its pointer), and returns its length. It writes nothing
 * at or behind end: a string is cut where what follows it would no longer
 * fit, and the function then returns at once. The caller keeps at most
 * end - dst - KDLT_SITE_BOUND_MAX - 1 bytes of a text (its last three "..."
 * when it was longer), so a cut string always makes the text longer than
 * what is kept. A %c of zero ends the text: the length returned is then
 * that of the text before the zero, unless the zero falls where the
 * "..." of a longer text goes. */
typedef size_t (*kdlt_SiteFormat)(char *dst, const char *end, const uintptr_t *args);

typedef struct kdlt_Site {
    const char *file; /* the source file base name (module) */
    kdlt_SiteFormat format;
    int line;
    unsigned short file_len; /* strlen(file) */
    unsigned char line_len;  /* the length of line_text */
    unsigned char plain;     /* nonzero: no text of it can hold a control character */
    char line_text[16];      /* ":<line> " as the standard-error line shows it */
} kdlt_Site;

/* The most bytes that the literal runs and the conversions other than %s of
 * one such text write together. */
#define KDLT_SITE_BOUND_MAX 512

/* A func_len that is not known: kdlt_LogSite measures func itself. */
#define KDLT_FUNC_LEN_UNKNOWN ((size_t)-1)

/* Writes one record on context ctx as kdlt_Log does, with the same text,
 * lines and outputs: its file and line come from site, its function is func
 * (func_len bytes long, or KDLT_FUNC_LEN_UNKNOWN), its text is site's
 * format of args. */
KRP_API void kdlt_LogSite(int ctx, int level, const kdlt_Site *site, const char *func,
                          size_t func_len, const uintptr_t *args);

/* When cond is zero, writes the error record "Assertion failed" with the
 * caller's file, function and line. Always returns. */
KRP_API void kdlt_AssertException(int ctx, const char *file, const char *func, int line, int cond);

/* Holds back the standard-error lines of the records that the calling thread
 * writes from here to the matching kdlt_HoldEnd, which writes them all with
 * one write(). Each record stays one whole line and the thread's order is
 * kept; an error or fatal record goes out at once, with the lines held
 * before it. Pairs nest: the outermost kdlt_HoldEnd writes. The sink and a
 * second backend still get every record at once. Used by the library around
 * the records of one request, so that a request costs one write(). */
KRP_API void kdlt_HoldBegin(void);
KRP_API void kdlt_HoldEnd(void);

/* One record as handed to a sink. The strings are valid during the call. */
typedef struct kdlt_Record {
    int ctx;
    int level;
    const char *ctx_id; /* "" when ctx names no registered context */
    const char *file;
    const char *func;
    int line;
    const char *text;
} kdlt_Record;

typedef void (*kdlt_Sink)(void *user, const kdlt_Record *rec);

/* Hands every record that passes its level to sink as well as to the
 * backend (sink NULL: none), in place of the sink before. When this returns,
 * the previous sink is not running on another thread and is not called
 * again. A record that the sink writes itself does not reach the sink. Used
 * by tests and by applications that collect records themselves. */
KRP_API void kdlt_SetSink(kdlt_Sink sink, void *user);

/* The same, and release(user) is called (release NULL: nothing) once this
 * sink is replaced and no longer running. Returns 0, or -1 when the sink
 * could not be installed (no memory; user is then not released). */
KRP_API int kdlt_SetSinkOwned(kdlt_Sink sink, void *user, void (*release)(void *user));

#ifdef __cplusplus
}
#endif

#endif /* KDLT_H */
