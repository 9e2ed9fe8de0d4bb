#include "input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>

#ifdef KBTCTL_WITH_LIBEDIT
#include <editline/readline.h>
#endif

namespace kbtctl {
namespace {

enum class InputKind { kTerminal, kStream, kPlain };

InputKind StdinKind() {
    if (isatty(STDIN_FILENO) != 0) return InputKind::kTerminal;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return InputKind::kStream;
    return InputKind::kPlain;
}

// The session's exit code is that of the first command that failed.
void Fold(int *status, int rc) {
    if (*status == 0) *status = rc;
}

int Finish(Session &s, int status) {
    if (s.interrupted() && status == 0) return kExitInterrupted;
    return status;
}

// A regular file or /dev/null: a read never waits for long, and the poll
// loop could not watch the descriptor anyway. The callbacks that arrive
// between two commands are taken in a loop turn after each command.
int ReadPlain(Session &s, const LineRunner &run) {
    int status = 0;
    bool quit = false;
    std::string line;
    while (!quit && !s.interrupted() && std::getline(std::cin, line)) {
        Fold(&status, run(line, &quit));
        s.Turn(0);
    }
    return Finish(s, status);
}

// Runs the queued lines between loop turns until the input ends; a command
// never runs inside a loop turn (it runs loop turns itself).
int RunQueued(Session &s, const LineRunner &run, std::deque<std::string> &lines, const bool &eof,
              const std::function<void()> &prompt) {
    int status = 0;
    bool quit = false;
    prompt();
    while (!quit && !s.interrupted()) {
        if (!lines.empty()) {
            const std::string line = lines.front();
            lines.pop_front();
            Fold(&status, run(line, &quit));
            if (!quit) prompt();
            continue;
        }
        if (eof) break;
        s.Turn(1000);
    }
    return Finish(s, status);
}

// A pipe, a socket, or a terminal without line editing: watched by the
// loop, split into lines here.
int ReadStream(Session &s, const LineRunner &run, bool show_prompt) {
    std::deque<std::string> lines;
    std::string buf;
    bool eof = false;
    const bool watched = s.WatchStdin([&] {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            s.UnwatchStdin();
            if (!buf.empty()) lines.push_back(buf);
            buf.clear();
            eof = true;
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
            lines.push_back(buf.substr(0, pos));
            buf.erase(0, pos + 1);
        }
    });
    if (!watched) {
        s.out().Error("cannot watch standard input", kFailLocal, kExitLocal);
        return kExitLocal;
    }
    FILE *out = s.out().stream();
    const int rc = RunQueued(s, run, lines, eof, [&] {
        if (!show_prompt) return;
        std::fputs("kbt> ", out);
        std::fflush(out);
    });
    s.UnwatchStdin();
    return rc;
}

#ifdef KBTCTL_WITH_LIBEDIT

// The line editor calls back with each finished line (NULL at the end of
// input); the lines wait here for the main loop.
std::deque<std::string> *g_edited = nullptr;
bool *g_edit_eof = nullptr;

void OnEditedLine(char *line) {
    if (line == nullptr) {
        *g_edit_eof = true;
        return;
    }
    if (line[0] != '\0') add_history(line);
    g_edited->push_back(line);
    std::free(line);
}

// The history file: KBTCTL_HISTORY (empty: none), else ~/.kbtctl_history.
std::string HistoryFile() {
    const char *env = std::getenv("KBTCTL_HISTORY");
    if (env != nullptr) return env;
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.kbtctl_history";
}

int ReadEdited(Session &s, const LineRunner &run) {
    std::deque<std::string> lines;
    bool eof = false;
    g_edited = &lines;
    g_edit_eof = &eof;
    rl_instream = stdin;
    rl_outstream = s.out().stream();
    using_history();
    stifle_history(1000);
    const std::string history = HistoryFile();
    if (!history.empty()) read_history(history.c_str());
    static const char kPrompt[] = "kbt> ";
    rl_callback_handler_install(kPrompt, OnEditedLine);
    if (!s.WatchStdin([] { rl_callback_read_char(); })) {
        rl_callback_handler_remove();
        s.out().Error("cannot watch standard input", kFailLocal, kExitLocal);
        return kExitLocal;
    }
    bool first = true;
    const int rc = RunQueued(s, run, lines, eof, [&] {
        // The editor shows its prompt itself the first time; after a
        // command's output it is drawn again.
        if (!first) rl_forced_update_display();
        first = false;
    });
    s.UnwatchStdin();
    rl_callback_handler_remove();
    if (eof) std::fputc('\n', s.out().stream());
    if (!history.empty()) write_history(history.c_str());
    g_edited = nullptr;
    g_edit_eof = nullptr;
    return rc;
}

#endif // KBTCTL_WITH_LIBEDIT

} // namespace

bool HaveLineEditing() {
#ifdef KBTCTL_WITH_LIBEDIT
    return true;
#else
    return false;
#endif
}

int ReadCommands(Session &s, const LineRunner &run) {
    switch (StdinKind()) {
    case InputKind::kPlain: return ReadPlain(s, run);
    case InputKind::kStream: return ReadStream(s, run, false);
    case InputKind::kTerminal:
#ifdef KBTCTL_WITH_LIBEDIT
        return ReadEdited(s, run);
#else
        return ReadStream(s, run, true);
#endif
    }
    return 0;
}

} // namespace kbtctl
