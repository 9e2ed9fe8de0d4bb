/*
 * Owns the connection to the Bluetooth service and turns its asynchronous callbacks into waits
 * that end in a code. Connect must succeed before any wait; it builds the poll instance, the
 * handle, the signal descriptor and the link timer, and Disconnect takes them down. Each wait runs
 * the handle's loop in short turns and then looks at shared state: Arrived records callbacks and
 * matches them to the current expectation, and OnSignal sets the interrupt flags. Time limits use
 * the steady clock, so setting the system time does not disturb them.
 */
#include "session.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "events.h"
#include "fdpoll.h"

namespace kbtctl {

Session *g_session = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down and never goes below 0, so under 1 ms left counts as 0. The cap of 1000000 ms keeps
// the value within int; callers ask again after each turn, so a longer wait is simply made in
// pieces.
int MsUntil(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
}

} // namespace

// Maps a Result to the process's exit code. 0 and 6 stay as they are; 2 would read as a usage
// error, so it becomes 63, as do 200 and -1.
int ExitCodeOf(int result) {
    if (result >= 0 && result <= kExitResultMax && result != kExitUsage) return result;
    return kExitResultMax;
}

Session::Session(Output &out, Settings settings) : out_(out), settings_(settings) {
    g_session = this;
}

// g_session stays set during Disconnect, so code that runs while the handle is deleted still finds
// the session. It is cleared only if no later session has replaced it.
Session::~Session() {
    Disconnect();
    if (g_session == this) g_session = nullptr;
}

int Session::Connect() {
    if (FdPoll_Creat(&poll_, 8) == 0 || poll_ == nullptr) {
        out_.Error("cannot create a poll instance", kFailLocal, kExitLocal);
        return kExitLocal;
    }
    const SysCallback table = CallbackTable();
    // The handle takes the poll instance over, also when creation fails.
    hdl_ = kbt_CreatHdlWithPoll(settings_.exclusive ? 1 : 0, &table, poll_);
    if (hdl_ == nullptr) {
        // The instance went with the failed creation, so the pointer is dropped and StopWatching
        // will not touch it.
        poll_ = nullptr;
        out_.Error("cannot reach the Bluetooth service (is it running on ipc:///tmp/kbt_ipc?)",
                   kFailUnreachable, kExitUnreachable);
        return kExitUnreachable;
    }
    // The library bounds every answer as well, 1 s beyond kbtctl's own wait
    // (which still reports its timeout): no request stays in flight, and a
    // late answer is dropped rather than shown as a stray event.
    kbt_SetAnswerTimeout(hdl_, static_cast<uint32_t>(settings_.timeout_ms) + 1000);
    // SIGINT and SIGTERM end a wait cleanly, so the handle is always deleted
    // and the service hears of it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals must be blocked, or their default action would end the process before the
    // descriptor reports them.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0) {
        signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signal_fd_ >= 0 && FdPoll_AddFd(poll_, signal_fd_, FDPOLL_IN, OnSignal, this) == 0) {
            close(signal_fd_);
            signal_fd_ = -1;
        }
        // Without a working descriptor the signals are unblocked again, so that Ctrl-C still ends
        // the process.
        if (signal_fd_ < 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    // The handle owns the poll instance now; this tool's timer runs there.
    link_timer_ = kr::timer::CreatOn(reinterpret_cast<uintptr_t>(poll_), 0, 100, OnLinkTimer, this);
    // A missing timer is tolerated: the session works, but prints no Link lines.
    if (link_timer_ != nullptr) kr::timer::Start(link_timer_);
    return 0;
}

void Session::OnLinkTimer(kr::timer::Timer *timer, void *user) {
    auto *self = static_cast<Session *>(user);
    int up = 0;
    uint32_t reconnects = 0;
    // Prints changes only. A link that drops and returns between two checks shows no line, because
    // the reconnect count is not compared.
    if (kbt_GetLinkState(self->hdl_, &up, &reconnects) == BT_OK && up != self->link_up_) {
        self->link_up_ = up;
        self->out_.Emit(Line("Link")
                            .Str("state", up != 0 ? "up" : "down")
                            .Int("reconnects", static_cast<long long>(reconnects)));
    }
    // Started again even when the state could not be read, so the checks go on.
    kr::timer::Start(timer);
}

// Takes the descriptors off the poll instance while it still exists, and each before it is closed.
// The reset fields make a second call harmless.
void Session::StopWatching() {
    if (poll_ == nullptr) return;
    if (stdin_watched_) FdPoll_DelFd(poll_, STDIN_FILENO);
    stdin_watched_ = false;
    if (signal_fd_ >= 0) {
        FdPoll_DelFd(poll_, signal_fd_);
        close(signal_fd_);
        signal_fd_ = -1;
    }
}

// The order matters: the watches and the timer live on the poll instance, which goes with the
// handle. That is why poll_ is only cleared here, not deleted.
void Session::Disconnect() {
    StopWatching();
    if (link_timer_ != nullptr) kr::timer::Del(&link_timer_);
    if (hdl_ != nullptr) kbt_DelHdl(&hdl_);
    poll_ = nullptr;
}

void Session::OnSignal(int fd, uint32_t, void *user) {
    auto *self = static_cast<Session *>(user);
    signalfd_siginfo info;
    // The descriptor does not block, so the loop takes all pending signals and ends when none is
    // left. SIGTERM sets both flags, SIGINT only the first.
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        self->interrupted_ = true;
        if (info.ssi_signo == SIGTERM) self->terminated_ = true;
    }
    // Makes the blocking loop in RunFor return.
    FdPoll_Stop(self->poll_);
}

void Session::Turn(int ms) {
    if (hdl_ != nullptr) kbt_OnceLoop(hdl_, ms);
}

// Waits for one expected callback and returns its Result unmapped, or kbtctl's own code on
// interruption or time-out. expect_ points to the caller's object, so each way out clears it. A
// callback that arrived before this call does not count.
int Session::Await(const Expect &expect) {
    expect_ = &expect;
    done_ = false;
    extended_ = false;
    result_ = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    // done_ is tested first, so an answer that comes in the same turn as a signal or the deadline
    // still wins.
    while (!done_) {
        if (interrupted_) {
            expect_ = nullptr;
            out_.Error("interrupted while waiting for " + expect.slot + expect.interrupt_note,
                       kFailInterrupted, kExitInterrupted);
            return kExitInterrupted;
        }
        if (Clock::now() >= deadline) {
            expect_ = nullptr;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", settings_.timeout_ms / 1000.0);
            if (out_.json()) {
                Line line("timeout");
                line.Str("waiting_for", expect.slot);
                if (expect.match_ctx) line.Int("ctx", expect.ctx);
                out_.Emit(line.Int("ms", settings_.timeout_ms));
            }
            out_.Error("timeout: no " + expect.slot + " callback within " + secs + " s",
                       kFailTimeout, kExitTimeout);
            return kExitTimeout;
        }
        // Turns last 1 to 100 ms: with 2500 ms left 100, with 40 left 40. The lower bound avoids a
        // turn of zero length in the last fraction of a millisecond.
        Turn(std::min(100, std::max(1, MsUntil(deadline))));
        if (extended_) {
            extended_ = false;
            // Progress restarts the full time-out rather than adding to it: with 3000 ms, a report
            // at 2500 moves the deadline to 5500.
            deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
        }
    }
    expect_ = nullptr;
    Linger();
    return result_;
}

// With linger_ms at 0 no turn is made. A signal cuts the lingering short, but Await still returns
// the answer's Result.
void Session::Linger() {
    const auto until = Clock::now() + std::chrono::milliseconds(settings_.linger_ms);
    while (!interrupted_) {
        const int left = MsUntil(until);
        if (left <= 0) break;
        Turn(left);
    }
}

int Session::RunFor(int ms) {
    if (ms < 0) {
        // Until a stop signal, which ends this wait only: the library's own
        // blocking loop.
        const int rc = kbt_Loop(hdl_);
        // Cleared so that the next command does not end at once; terminated_ keeps its value.
        interrupted_ = false;
        // The terminal echoed ^C on the current line.
        if (!out_.json() && isatty(fileno(out_.stream()))) std::fputc('\n', out_.stream());
        return rc == 1 ? 0 : BT_ERR_FAIL;
    }
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted_) {
        const int left = MsUntil(until);
        if (left <= 0) return 0;
        Turn(left);
    }
    // The flag stays set here, and no error is printed.
    return kExitInterrupted;
}

// The caller takes the count of final states beforehand and passes it as before, so a final state
// that arrived in the meantime ends the wait at once.
int Session::AwaitFtpFinal(unsigned before, const std::string &note) {
    auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    while (ftp_finals_ <= before) {
        if (interrupted_) {
            out_.Error("interrupted while waiting for the final FtpState" + note, kFailInterrupted,
                       kExitInterrupted);
            return kExitInterrupted;
        }
        if (Clock::now() >= deadline) {
            out_.Error("timeout: no final FtpState within the time-out", kFailTimeout,
                       kExitTimeout);
            return kExitTimeout;
        }
        const unsigned events = ftp_events_;
        Turn(std::min(100, std::max(1, MsUntil(deadline))));
        // Any FTP event in the turn, final or not, restarts the time-out.
        if (events != ftp_events_)
            deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    }
    return 0;
}

// Waits until the slot's count exceeds before. Unlike Await it prints nothing, and its deadline is
// fixed. The count is read once more at the end, so an arrival in the last turn is not missed.
bool Session::AwaitMore(const std::string &slot, unsigned before) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    while (Count(slot) <= before && !interrupted_) {
        const int left = MsUntil(deadline);
        if (left <= 0) break;
        Turn(std::min(100, left));
    }
    return Count(slot) > before;
}

// True at once if the slot has arrived at any time in this session.
bool Session::AwaitFirst(const std::string &slot) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    while (!Seen(slot) && !interrupted_) {
        const int left = MsUntil(deadline);
        if (left <= 0) break;
        Turn(std::min(100, left));
    }
    return Seen(slot);
}

// Records each arrival, also when nobody waits, for AwaitMore and AwaitFirst. Only the first match
// sets the result; later ones in the same turn leave it alone. With match_ctx set, a callback
// without a context never matches.
void Session::Arrived(const std::string &slot, bool has_ctx, uint32_t ctx, int result) {
    seen_.insert(slot);
    ++counts_[slot];
    if (expect_ == nullptr || done_) return;
    if (slot == expect_->slot && (!expect_->match_ctx || (has_ctx && ctx == expect_->ctx))) {
        done_ = true;
        result_ = result;
    } else if (!expect_->extend_on.empty() && slot == expect_->extend_on) {
        extended_ = true;
    }
}

// Needs a connected session, as poll_ is used unchecked. The function is stored before the watch
// starts, so OnStdin finds it from the first event.
bool Session::WatchStdin(std::function<void()> on_readable) {
    on_stdin_ = std::move(on_readable);
    stdin_watched_ = FdPoll_AddFd(poll_, STDIN_FILENO, FDPOLL_IN, OnStdin, this) != 0;
    return stdin_watched_;
}

void Session::UnwatchStdin() {
    if (stdin_watched_ && poll_ != nullptr) FdPoll_DelFd(poll_, STDIN_FILENO);
    stdin_watched_ = false;
}

void Session::OnStdin(int, uint32_t, void *user) {
    auto *self = static_cast<Session *>(user);
    // An empty function would throw when called.
    if (self->on_stdin_) self->on_stdin_();
}

} // namespace kbtctl
