// DLT backend of the logging service (kdlt_backend.h), built with
// KBT_WITH_DLT. Standard error and the sink keep working as in the plain
// build; this file adds:
//
// Contexts: every context of kdlt_RegContext is registered with DLT under
// the same identifier and description, with its level and trace status
// (0 off, otherwise on) as DLT's initial values. From then on DLT's level of
// the context decides which records pass, for DLT, the sink and standard
// error alike, so dlt-control, the daemon's settings and
// DLT_INITIAL_LOG_LEVEL reach the library's records.
//
// Application: when the process has not registered a DLT application by the
// first context registration, one is registered here. Its identifier is
// KDLT_APPID (up to four characters) when that is set and not empty, else the
// first four characters of the process name, upper-cased; its description is
// the process name. An application that registers itself (dlt_register_app,
// DLT_REGISTER_APP) before its first kbt_CreatHdl keeps its own identifier.
//
// Records: one DLT log message in verbose mode per record, at the record's
// level (1 fatal to 6 verbose, higher levels as verbose), with four
// arguments: file base name (string), function (string), line (int32) and
// text (UTF-8 string).
//
// libdlt is started when this library is loaded, so that its descriptors and
// threads exist before the application's first call and do not appear in the
// middle of it; its threads keep every signal blocked.
//
// libdlt's own notices ("FIFO /tmp/dlt cannot be opened. Retrying later...",
// "Lost log messages in user buffer when exiting: N") would go to standard
// output, which is the application's: they are dropped unless DLT_LOG_MODE
// in the environment chooses where they go (libdlt reads it itself; 3 is
// standard error).
//
// When no daemon takes the messages, libdlt keeps them in its buffer and
// would hold the process at exit for up to 10 s to hand them over. This
// backend shortens that wait to 1 s (an application may set its own with
// dlt_set_resend_timeout_atexit), and at exit, when no daemon reads the
// FIFO (DLT_PIPE_DIR/dlt, /tmp/dlt by default) at all, lets libdlt give up
// at once: nobody would take the messages in that second.
#include <dlt.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kdlt_backend.h"

namespace {

constexpr uint32_t kExitResendMs = 1000;

// Entry i belongs to table entry i; it is filled under the registration lock
// before the table publishes the entry.
DltContext g_dlt[kdlt::kMaxContexts];

DltLogLevelType DltLevel(int level) {
    static const DltLogLevelType levels[] = {DLT_LOG_OFF,    DLT_LOG_FATAL, DLT_LOG_ERROR,
                                             DLT_LOG_WARN,   DLT_LOG_INFO,  DLT_LOG_DEBUG,
                                             DLT_LOG_VERBOSE};
    if (level <= 0) return DLT_LOG_OFF;
    return level < KDLT_LEVEL_VERBOSE ? levels[level] : DLT_LOG_VERBOSE;
}

const char *ProcessName() {
    return (program_invocation_short_name && program_invocation_short_name[0])
               ? program_invocation_short_name
               : "kbt";
}

// Registers the DLT application unless the process has one already.
bool EnsureApplication() {
    char have[DLT_ID_SIZE + 1] = {};
    if (dlt_get_appid(have) == DLT_RETURN_OK && have[0] != '\0') return true;

    char id[DLT_ID_SIZE + 1] = {};
    const char *env = getenv("KDLT_APPID");
    if (env && env[0]) {
        strncpy(id, env, DLT_ID_SIZE);
    } else {
        const char *name = ProcessName();
        for (int i = 0; i < DLT_ID_SIZE && name[i]; ++i)
            id[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
    }
    return dlt_register_app(id, ProcessName()) == DLT_RETURN_OK;
}

// Whether a daemon reads its FIFO: opening it for writing without blocking
// fails (ENXIO) when no process has it open for reading, and when it does
// not exist.
bool DaemonListening() {
    const char *dir = getenv("DLT_PIPE_DIR");
    const std::string fifo = std::string(dir && dir[0] ? dir : "/tmp") + "/dlt";
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Runs before libdlt's own exit handler, which dlt_init registered before
// this one (exit handlers run in reverse order; at dlclose this library's
// go before libdlt's).
void AtExit() {
    if (!DaemonListening()) dlt_set_resend_timeout_atexit(0);
}

__attribute__((constructor)) void StartDlt() {
    // libdlt's notices: dropped, unless DLT_LOG_MODE (read by dlt_init)
    // says otherwise.
    dlt_log_init(DLT_LOG_DROPPED);
    // libdlt's threads inherit the signal mask of this thread. With every
    // signal blocked they never take one that the application means for its
    // own threads (a process that waits for SIGTERM with sigwait or a
    // signalfd, for instance, blocks it only in main).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    dlt_init();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    dlt_set_resend_timeout_atexit(kExitResendMs);
    atexit(AtExit);
}

} // namespace

namespace kdlt {

const char *BackendRegContext(int ctx, const char *id, const char *desc, int level, int trace) {
    if (!EnsureApplication()) return "DLT application not registered";
    if (dlt_register_context_ll_ts(&g_dlt[ctx], id, desc, DltLevel(level),
                                   trace ? DLT_TRACE_STATUS_ON : DLT_TRACE_STATUS_OFF) !=
        DLT_RETURN_OK)
        return "DLT context not registered";
    return nullptr;
}

void BackendSetLevel(int ctx, int level) {
    // The context's level lives in libdlt's table, where the daemon's level
    // messages (dlt-control) write it too; the last one set decides.
    if (g_dlt[ctx].log_level_ptr) *g_dlt[ctx].log_level_ptr = static_cast<int8_t>(DltLevel(level));
}

bool BackendEnabled(int ctx, int level) {
    return dlt_user_is_logLevel_enabled(&g_dlt[ctx], DltLevel(level)) == DLT_RETURN_TRUE;
}

void BackendWrite(const kdlt_Record &rec, size_t text_len) {
    DltContextData msg;
    // Anything but TRUE means DLT does not take the message (level changed
    // meanwhile, or logging is unavailable, as in a forked child); the record
    // has reached the sink and standard error already.
    if (dlt_user_log_write_start(&g_dlt[rec.ctx], &msg, DltLevel(rec.level)) != DLT_RETURN_TRUE)
        return;
    // An argument that does not fit is cut by libdlt; the message still goes.
    dlt_user_log_write_string(&msg, rec.file);
    dlt_user_log_write_string(&msg, rec.func);
    dlt_user_log_write_int32(&msg, rec.line);
    // The text goes from the record's own buffer with its known length.
    dlt_user_log_write_sized_utf8_string(
        &msg, rec.text, static_cast<uint16_t>(text_len < UINT16_MAX ? text_len : UINT16_MAX));
    dlt_user_log_write_finish(&msg);
}

} // namespace kdlt
