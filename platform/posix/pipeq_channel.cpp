// The service's end of a channel over a nanomsg NN_PAIR socket: its link
// state, its bounded sends and its receive step (docs/transport.md).
#include "pipeq_channel.h"

#include <errno.h>
#include <nanomsg/nn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kdlt.h"

namespace pipeq {

void Log(int level, const char *func, int line, const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kdlt_Log(-1, level, 0, "pipeq", func, line, "%s", text);
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool SetIntOption(int sock, int option, int value) {
    return nn_setsockopt(sock, NN_SOL_SOCKET, option, &value, sizeof value) == 0;
}

int ReceiveFd(int sock) {
    int fd = -1;
    size_t size = sizeof fd;
    if (nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVFD, &fd, &size) != 0) return -1;
    return fd;
}

int SendMessage(int sock, uint8_t kind, uint32_t seq, const void *body, size_t len, int flags) {
    uint8_t h[pqwire::kHeaderLen];
    pqwire::Encode(h, kind, seq);
    nn_iovec iov[2] = {{h, sizeof h}, {const_cast<void *>(body), len}};
    nn_msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    return nn_sendmsg(sock, &msg, flags);
}

Channel::Channel(int sock, bool binder) : sock_(sock), binder_(binder) {
    if (sock_ >= 0) rcvfd_ = ReceiveFd(sock_);
}

Channel::~Channel() {
    if (sock_ >= 0) nn_close(sock_);
}

bool Channel::Open() {
    LinkState expected = LinkState::kPending;
    return state_.compare_exchange_strong(expected, LinkState::kOpen);
}

void Channel::Stall(const char *func) {
    LinkState expected = LinkState::kOpen;
    if (state_.compare_exchange_strong(expected, LinkState::kStalled))
        Log(KDLT_LEVEL_WARN, func, __LINE__,
            "the peer takes nothing within %d ms; sends fail at once until it reads again",
            kSendWaitMs);
}

void Channel::Flow() {
    LinkState expected = LinkState::kStalled;
    state_.compare_exchange_strong(expected, LinkState::kOpen);
}

void Channel::Lose(const char *func, const char *why) {
    // On the service side a client that goes is routine; the client records
    // that it lost its service.
    if (state_.exchange(LinkState::kLost) != LinkState::kLost && !binder_)
        Log(KDLT_LEVEL_WARN, func, __LINE__, "channel lost: %s", why);
    // Senders waiting for the turn give up at once.
    { std::lock_guard<std::mutex> lock(send_mu_); }
    send_cv_.notify_all();
}

bool Channel::CheckLink(const char *func) {
    if (lost()) return false;
    const int made = binder_ ? NN_STAT_ACCEPTED_CONNECTIONS : NN_STAT_ESTABLISHED_CONNECTIONS;
    const uint64_t connections = nn_get_statistic(sock_, made);
    if (connections > 1) {
        Lose(func, "the channel's address was connected again");
        return false;
    }
    if (connections == 1 && nn_get_statistic(sock_, NN_STAT_CURRENT_CONNECTIONS) == 0) {
        Lose(func, "the connection went");
        return false;
    }
    return true;
}

bool Channel::TrySendNow(uint8_t kind, const void *body, size_t len) {
    const uint32_t seq = kind == pqwire::kData ? send_seq_ : 0;
    if (SendMessage(sock_, kind, seq, body, len, NN_DONTWAIT) < 0) return false;
    if (kind == pqwire::kData) ++send_seq_;
    return true;
}

bool Channel::SendTurn(uint8_t kind, const void *body, size_t len, int wait_ms, bool *timed_out) {
    *timed_out = false;
    if (wait_ms <= 0) return TrySendNow(kind, body, len);
    if (wait_ms != sndtimeo_) {
        if (!SetIntOption(sock_, NN_SNDTIMEO, wait_ms)) return false;
        sndtimeo_ = wait_ms;
    }
    const uint32_t seq = kind == pqwire::kData ? send_seq_ : 0;
    if (SendMessage(sock_, kind, seq, body, len, 0) < 0) {
        *timed_out = nn_errno() == ETIMEDOUT || nn_errno() == EAGAIN;
        return false;
    }
    if (kind == pqwire::kData) ++send_seq_;
    return true;
}

bool Channel::TakeTurn() {
    bool expected = false;
    return sending_.compare_exchange_strong(expected, true);
}

void Channel::GiveTurn() {
    sending_.store(false);
    // A waiting sender counts itself before it looks at the turn (both
    // sequentially consistent), so it either finds the turn free or is
    // counted here and woken.
    if (waiting_.load() != 0) {
        { std::lock_guard<std::mutex> lock(send_mu_); }
        send_cv_.notify_all();
    }
}

bool Channel::Send(const char *func, uint8_t kind, const void *body, size_t len, bool wait) {
    if (lost()) return false;
    // The common case first: nobody else has the turn and the pipe takes the
    // message at once (which also shows that a stalled peer reads again).
    // The turn is one flag, taken without a lock, so the numbers still go out
    // in order.
    if (TakeTurn()) {
        const bool sent = TrySendNow(kind, body, len);
        if (sent && state() == LinkState::kStalled) Flow();
        GiveTurn();
        if (sent) return true;
    }
    if (!CheckLink(func)) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
    {
        std::unique_lock<std::mutex> lock(send_mu_);
        // A stalled channel never waits: it takes a free turn or fails.
        const bool may_wait = wait && state() != LinkState::kStalled;
        bool have = false;
        waiting_.fetch_add(1);
        const bool woken = send_cv_.wait_until(lock, may_wait ? deadline : Clock::now(),
                                               [&] { return lost() || (have = TakeTurn()); });
        waiting_.fetch_sub(1);
        if (!woken || lost()) {
            if (have) {
                sending_.store(false);
                send_cv_.notify_all();
            }
            return false;
        }
    }
    // A sender that waited behind one that found the peer stalled only tries
    // once without waiting.
    const bool may_wait = wait && state() != LinkState::kStalled;
    bool timed_out = false;
    const bool sent = SendTurn(kind, body, len, may_wait ? RemainingMs(deadline) : 0, &timed_out);
    if (sent && state() == LinkState::kStalled) Flow();
    if (!sent && timed_out) {
        // The pipe had no room for the whole wait: either the peer stopped
        // reading, or the connection went meanwhile.
        if (CheckLink(func)) Stall(func);
    }
    GiveTurn();
    return sent;
}

bool Channel::FirstConnectionOnly(const char *func) {
    // Read for every message: nanomsg says nothing of a new connection
    // until its statistics are read, and a message taken before they were
    // could have come over it.
    const int made = binder_ ? NN_STAT_ACCEPTED_CONNECTIONS : NN_STAT_ESTABLISHED_CONNECTIONS;
    if (nn_get_statistic(sock_, made) <= 1) return true;
    Lose(func, "the channel's address was connected again");
    return false;
}

Took Channel::Take(const char *func, void *buf, uint32_t size, uint32_t *len, LossCount *loss) {
    // got is the message's whole length, also when it was longer than
    // recv_buf_ and only its start was copied.
    const int got = nn_recv(sock_, recv_buf_, sizeof recv_buf_, NN_DONTWAIT);
    if (got < 0) return Took::kNothing;
    const uint8_t *msg = recv_buf_;

    // A message that came over a later connection of the address is never
    // taken: the channel is bound to the one peer that made it.
    if (!FirstConnectionOnly(func)) return Took::kNothing;
    pqwire::Header h;
    if (!pqwire::Decode(msg, static_cast<size_t>(got), &h)) {
        loss->Add(1);
        return Took::kDropped;
    }
    switch (h.kind) {
    case pqwire::kData: {
        uint32_t gap = 0;
        const pqwire::SeqVerdict verdict = pqwire::CheckSeq(&recv_expect_, h.seq, &gap);
        if (gap > 0) loss->Add(gap);
        if (verdict == pqwire::SeqVerdict::kDrop) return Took::kDropped;
        const size_t body = static_cast<size_t>(got) - pqwire::kHeaderLen;
        // Longer than an item can be means cut short in recv_buf_.
        if (body == 0 || body > size || body > PIPEQ_ITEM_MAX) {
            loss->Add(1);
            return Took::kDropped;
        }
        memcpy(buf, msg + pqwire::kHeaderLen, body);
        *len = static_cast<uint32_t>(body);
        return Took::kItem;
    }
    case pqwire::kHello: return Took::kHello;
    case pqwire::kWelcome: return Took::kWelcome;
    case pqwire::kBye: Lose(func, "the peer said bye"); return Took::kBye;
    default:
        // Unknown kinds are ignored (room for later kinds).
        return Took::kDropped;
    }
}

} // namespace pipeq
