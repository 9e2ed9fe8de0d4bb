#include "input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>

#ifdef KBTCTL_WITH_LIBEDIT
#include "editor.h"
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
    while (!quit && !s.interrupted() && !s.out().write_failed() && std::getline(std::cin, line)) {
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
    while (!quit && !s.interrupted() && !s.out().write_failed()) {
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

// The history file: KBTCTL_HISTORY (empty: none), else ~/.kbtctl_history.
std::string HistoryFile() {
    const char *env = std::getenv("KBTCTL_HISTORY");
    if (env != nullptr) return env;
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.kbtctl_history";
}

// The prompt names the radio state the service last reported.
std::string Prompt(const Session &s) {
    if (s.hdl() == nullptr || !s.Seen("BtState")) return "kbt[?]> ";
    const int state = kbt_GetState(s.hdl());
    if (state == 1) return "kbt[on]> ";
    if (state == 0) return "kbt[off]> ";
    return "kbt[state " + std::to_string(state) + "]> ";
}

// The terminal with the line editor. Between two commands the editor has
// the terminal and the loop runs on, so callbacks print above the prompt;
// a command runs with the prompt closed and standard input left alone
// (what is typed meanwhile waits for the next prompt). Ctrl-C clears the
// line at the prompt and interrupts a waiting command, not the session.
int ReadEdited(Session &s, const LineRunner &run) {
    Editor ed(stdin, s.out().stream(), [&s] { return Prompt(s); });
    if (!ed.ok()) return ReadStream(s, run, true);
    const std::string history = HistoryFile();
    ed.LoadHistory(history);
    std::deque<std::string> lines;
    bool end = false;
    const auto open = [&] {
        ed.Open();
        s.out().SetScreen(&ed);
        return s.WatchStdin([&] {
            std::string line;
            switch (ed.Feed(&line)) {
            case Editor::Got::kNothing: return;
            case Editor::Got::kLine: lines.push_back(line); break;
            case Editor::Got::kEnd: end = true; break;
            }
            s.out().SetScreen(nullptr);
            s.UnwatchStdin();
        });
    };
    if (!open()) {
        s.out().SetScreen(nullptr);
        ed.Close();
        s.out().Error("cannot watch standard input", kFailLocal, kExitLocal);
        return kExitLocal;
    }
    int status = 0;
    bool quit = false;
    while (!quit && !end && !s.terminated()) {
        if (!lines.empty()) {
            const std::string line = lines.front();
            lines.pop_front();
            const int rc = run(line, &quit);
            // An interrupted wait ends that command only.
            if (rc != kExitInterrupted) Fold(&status, rc);
            s.ClearInterrupt();
            if (s.out().write_failed()) break;
            if (!quit && !s.terminated()) open();
            continue;
        }
        if (s.interrupted()) {
            s.ClearInterrupt();
            ed.ClearLine();
            continue;
        }
        s.Turn(1000);
    }
    s.out().SetScreen(nullptr);
    s.UnwatchStdin();
    ed.Close();
    ed.SaveHistory(history);
    return s.terminated() && status == 0 ? kExitInterrupted : status;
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
