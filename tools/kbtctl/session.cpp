#include "session.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "events.h"
#include "fdpoll.h"

namespace kbtctl {

Session *g_session = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
}

} // namespace

Session::Session(Output &out, Settings settings) : out_(out), settings_(settings) {
    g_session = this;
}

Session::~Session() {
    Disconnect();
    if (g_session == this) g_session = nullptr;
}

bool Session::Connect() {
    if (FdPoll_Creat(&poll_, 8) == 0 || poll_ == nullptr) {
        out_.Error("cannot create a poll instance");
        return false;
    }
    const SysCallback table = CallbackTable();
    // The handle takes the poll instance over, also when creation fails.
    hdl_ = kbt_CreatHdlWithPoll(settings_.exclusive ? 1 : 0, &table, poll_);
    if (hdl_ == nullptr) {
        poll_ = nullptr;
        out_.Error("cannot reach the Bluetooth service (is it running on ipc:///tmp/kbt_ipc?)");
        return false;
    }
    // SIGINT and SIGTERM end a wait cleanly, so the handle is always deleted
    // and the service hears of it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) == 0) {
        signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signal_fd_ >= 0 && FdPoll_AddFd(poll_, signal_fd_, FDPOLL_IN, OnSignal, this) == 0) {
            close(signal_fd_);
            signal_fd_ = -1;
        }
        if (signal_fd_ < 0) sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    // Creation bound this thread's timers to the handle's poll instance.
    link_timer_ = kr::timer::Creat(0, 100, OnLinkTimer, this);
    if (link_timer_ != nullptr) kr::timer::Start(link_timer_);
    return true;
}

void Session::OnLinkTimer(kr::timer::Timer *timer, void *user) {
    auto *self = static_cast<Session *>(user);
    int up = 0;
    uint32_t reconnects = 0;
    if (kbt_GetLinkState(self->hdl_, &up, &reconnects) == BT_OK && up != self->link_up_) {
        self->link_up_ = up;
        self->out_.Emit(Line("Link")
                            .Str("state", up != 0 ? "up" : "down")
                            .Int("reconnects", static_cast<long long>(reconnects)));
    }
    kr::timer::Start(timer);
}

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

void Session::Disconnect() {
    StopWatching();
    if (link_timer_ != nullptr) kr::timer::Del(&link_timer_);
    if (hdl_ != nullptr) kbt_DelHdl(&hdl_);
    poll_ = nullptr;
}

void Session::OnSignal(int fd, uint32_t, void *user) {
    auto *self = static_cast<Session *>(user);
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        self->interrupted_ = true;
    }
    FdPoll_Stop(self->poll_);
}

void Session::Turn(int ms) {
    if (hdl_ != nullptr) kbt_OnceLoop(hdl_, ms);
}

int Session::Await(const Expect &expect) {
    expect_ = &expect;
    done_ = false;
    extended_ = false;
    result_ = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    while (!done_) {
        if (interrupted_) {
            expect_ = nullptr;
            return kExitInterrupted;
        }
        if (Clock::now() >= deadline) {
            expect_ = nullptr;
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", settings_.timeout_ms / 1000.0);
            if (out_.json())
                out_.Emit(Line("timeout")
                              .Str("waiting_for", expect.slot)
                              .Int("ms", settings_.timeout_ms));
            else
                out_.Error("timeout: no " + expect.slot + " callback within " + secs + " s");
            return kExitTimeout;
        }
        Turn(std::min(100, std::max(1, MsUntil(deadline))));
        if (extended_) {
            extended_ = false;
            deadline = Clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
        }
    }
    expect_ = nullptr;
    Linger();
    return result_;
}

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
        interrupted_ = false;
        // The terminal echoed ^C on the current line.
        if (!out_.json() && isatty(STDOUT_FILENO)) std::fputc('\n', stdout);
        return rc == 1 ? 0 : BT_ERR_FAIL;
    }
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted_) {
        const int left = MsUntil(until);
        if (left <= 0) return 0;
        Turn(left);
    }
    return kExitInterrupted;
}

void Session::Arrived(const std::string &slot, bool has_ctx, uint32_t ctx, int result) {
    if (expect_ == nullptr || done_) return;
    if (slot == expect_->slot && (!expect_->match_ctx || (has_ctx && ctx == expect_->ctx))) {
        done_ = true;
        result_ = result;
    } else if (!expect_->extend_on.empty() && slot == expect_->extend_on) {
        extended_ = true;
    }
}

bool Session::WatchStdin(std::function<void(const std::string &)> on_line,
                         std::function<void()> on_eof) {
    on_line_ = std::move(on_line);
    on_eof_ = std::move(on_eof);
    stdin_watched_ = FdPoll_AddFd(poll_, STDIN_FILENO, FDPOLL_IN, OnStdin, this) != 0;
    return stdin_watched_;
}

void Session::OnStdin(int fd, uint32_t, void *user) {
    auto *self = static_cast<Session *>(user);
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        FdPoll_DelFd(self->poll_, fd);
        self->stdin_watched_ = false;
        if (!self->stdin_buf_.empty()) self->on_line_(self->stdin_buf_);
        self->stdin_buf_.clear();
        self->on_eof_();
        return;
    }
    self->stdin_buf_.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = self->stdin_buf_.find('\n')) != std::string::npos) {
        std::string line = self->stdin_buf_.substr(0, pos);
        self->stdin_buf_.erase(0, pos + 1);
        self->on_line_(line);
    }
}

} // namespace kbtctl
