// The client's end of a channel on a Unix stream socket of its own, in
// nanomsg's framing (docs/transport.md): bounded sends that write each
// message whole, and a receive step that reads the socket in batches and
// hands out one message at a time.
#include "pipeq_client_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "kdlt.h"

namespace pipeq {

ClientChannel::ClientChannel(int sock, int epfd, int evfd)
    : sock_(sock), epfd_(epfd), evfd_(evfd) {}

ClientChannel::~ClientChannel() {
    close(sock_);
    close(evfd_);
    close(epfd_);
}

bool ClientChannel::Open() {
    LinkState expected = LinkState::kPending;
    return state_.compare_exchange_strong(expected, LinkState::kOpen);
}

void ClientChannel::Stall(const char *func) {
    LinkState expected = LinkState::kOpen;
    if (state_.compare_exchange_strong(expected, LinkState::kStalled))
        Log(KDLT_LEVEL_WARN, func, __LINE__,
            "the peer takes nothing within %d ms; sends fail at once until it reads again",
            kSendWaitMs);
}

void ClientChannel::Flow() {
    LinkState expected = LinkState::kStalled;
    state_.compare_exchange_strong(expected, LinkState::kOpen);
}

void ClientChannel::Lose(const char *func, const char *why) {
    if (state_.exchange(LinkState::kLost) != LinkState::kLost)
        Log(KDLT_LEVEL_WARN, func, __LINE__, "channel lost: %s", why);
    // Senders waiting for the turn give up at once.
    { std::lock_guard<std::mutex> lock(send_mu_); }
    send_cv_.notify_all();
}

bool ClientChannel::CheckLink(const char *func) {
    if (lost()) return false;
    // The end of the stream shows as a hang-up of the reading side; what
    // the service sent before it may still wait, but the service is gone.
    pollfd p{sock_, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        Lose(func, "the service closed the channel");
        return false;
    }
    return true;
}

bool ClientChannel::TakeTurn() {
    bool expected = false;
    return sending_.compare_exchange_strong(expected, true);
}

void ClientChannel::GiveTurn() {
    sending_.store(false);
    // A waiting sender counts itself before it looks at the turn (both
    // sequentially consistent), so it either finds the turn free or is
    // counted here and woken.
    if (waiting_.load() != 0) {
        { std::lock_guard<std::mutex> lock(send_mu_); }
        send_cv_.notify_all();
    }
}

bool ClientChannel::WriteMessage(const char *func, uint8_t kind, const iovec *parts, int n_parts,
                                 size_t len, uint8_t *front, bool wait, Clock::time_point deadline,
                                 bool *no_room) {
    *no_room = false;
    uint8_t own_head[kHeadLen];
    uint8_t *head = front != nullptr ? front : own_head;
    pqsp::EncodeFrame(head, pqwire::kHeaderLen + len);
    pqwire::Encode(head + pqsp::kFrameLen, kind, kind == pqwire::kData ? send_seq_ : 0);
    // The framing and the parts go out from where they are, while the socket
    // has room: framing written in front of the one part makes one block.
    iovec iov[1 + kMaxParts];
    int n_iov = 1;
    if (front != nullptr) {
        iov[0] = {front, kHeadLen + len};
    } else {
        iov[0] = {own_head, kHeadLen};
        for (int i = 0; i < n_parts; ++i)
            iov[n_iov++] = parts[i];
    }
    const size_t total = kHeadLen + len;
    size_t left = total;
    int first = 0;
    for (;;) {
        // One block is a send(): the kernel then takes no vector to copy and
        // check, which is most of what a small message costs beyond the copy.
        ssize_t n;
        if (first == n_iov - 1) {
            n = send(sock_, iov[first].iov_base, iov[first].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            msghdr m{};
            m.msg_iov = iov + first;
            m.msg_iovlen = static_cast<size_t>(n_iov - first);
            n = sendmsg(sock_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (n > 0) {
            left -= static_cast<size_t>(n);
            if (left == 0) {
                if (kind == pqwire::kData) ++send_seq_;
                return true;
            }
            // The rest goes on from where the socket stopped taking.
            size_t k = static_cast<size_t>(n);
            while (k >= iov[first].iov_len)
                k -= iov[first++].iov_len;
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + k;
            iov[first].iov_len -= k;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Lose(func, errno == EPIPE || errno == ECONNRESET ? "the service closed the channel"
                                                             : strerror(errno));
            return false;
        }
        const bool begun = left < total;
        // No room. A message begun is finished within one send wait even
        // without waiting for room otherwise: the stream must not carry a
        // piece of it in front of the next one.
        if (begun && !wait) {
            wait = true;
            deadline = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
        }
        const int ms = wait ? RemainingMs(deadline) : 0;
        if (ms == 0) {
            if (!begun) {
                *no_room = true;
                return false;
            }
            // The service never got the rest: the channel cannot go on, and
            // the piece that went out is dropped with the connection.
            Lose(func, "a message could not be written whole");
            shutdown(sock_, SHUT_RDWR);
            return false;
        }
        pollfd p{sock_, POLLOUT, 0};
        poll(&p, 1, ms);
    }
}

bool ClientChannel::Send(const char *func, uint8_t kind, const iovec *parts, int n, size_t len,
                         bool wait, uint8_t *front) {
    if (lost()) return false;
    bool no_room = false;
    // The common case first: nobody else has the turn and the socket takes
    // the message at once (which also shows that a stalled peer reads again).
    // Without waiting, WriteMessage reads no deadline, so no clock is read.
    if (TakeTurn()) {
        const bool sent = WriteMessage(func, kind, parts, n, len, front, false, {}, &no_room);
        if (sent && state() == LinkState::kStalled) Flow();
        GiveTurn();
        if (sent) return true;
        if (lost()) return false;
    }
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
    const bool sent = WriteMessage(func, kind, parts, n, len, front, may_wait, deadline, &no_room);
    if (sent && state() == LinkState::kStalled) Flow();
    // The socket had no room for the whole wait: the service stopped reading.
    if (!sent && no_room && may_wait && !lost()) Stall(func);
    GiveTurn();
    return sent;
}

void ClientChannel::SetBuffered(bool on) {
    if (on == buffered_) return;
    uint64_t v = 1;
    const ssize_t n = on ? write(evfd_, &v, sizeof v) : read(evfd_, &v, sizeof v);
    (void)n;
    buffered_ = on;
}

bool ClientChannel::Fill(const char *func) {
    // What is left is the start of a message: it moves to the front, so that
    // a whole message always fits behind it.
    if (at_ > 0) {
        memmove(in_, in_ + at_, have_ - at_);
        have_ -= at_;
        at_ = 0;
    }
    // The socket was empty after the last read: what came since makes its
    // descriptor ready, so the read that would most likely find nothing is
    // left to the next time.
    if (emptied_) {
        emptied_ = false;
        SetBuffered(false);
        return false;
    }
    for (;;) {
        const size_t room = kInSize - have_;
        const ssize_t n = recv(sock_, in_ + have_, room, MSG_DONTWAIT);
        if (n > 0) {
            have_ += static_cast<size_t>(n);
            emptied_ = static_cast<size_t>(n) < room;
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0)
            Lose(func, "the service closed the channel");
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            Lose(func, strerror(errno));
        SetBuffered(false);
        return false;
    }
}

Took ClientChannel::Take(const char *func, void *buf, uint32_t size, uint32_t *len,
                         LossCount *loss) {
    constexpr uint64_t kLongest = pqwire::kHeaderLen + PIPEQ_ITEM_MAX;
    for (;;) {
        if (skip_ > 0) {
            const size_t n = have_ - at_ < skip_ ? have_ - at_ : static_cast<size_t>(skip_);
            at_ += n;
            skip_ -= n;
            if (skip_ > 0) {
                if (!Fill(func)) return Took::kNothing;
                continue;
            }
        }
        const size_t avail = have_ - at_;
        if (avail >= pqsp::kFrameLen) {
            uint64_t whole = 0;
            if (!pqsp::DecodeFrame(in_ + at_, &whole)) {
                // Nothing after this can be read as messages any more.
                Lose(func, "the service broke nanomsg's framing");
                shutdown(sock_, SHUT_RDWR);
                at_ = have_ = 0;
                SetBuffered(false);
                return Took::kNothing;
            }
            // A message longer than any item is read as far as its header
            // and passed over.
            const size_t need = static_cast<size_t>(whole > kLongest ? pqwire::kHeaderLen : whole);
            if (avail >= pqsp::kFrameLen + need) {
                const uint8_t *msg = in_ + at_ + pqsp::kFrameLen;
                at_ += pqsp::kFrameLen + need;
                skip_ = whole - need;
                SetBuffered(at_ < have_);
                pqwire::Header h;
                if (!pqwire::Decode(msg, static_cast<size_t>(whole > need ? need : whole), &h)) {
                    loss->Add(1);
                    return Took::kDropped;
                }
                switch (h.kind) {
                case pqwire::kData: {
                    uint32_t gap = 0;
                    const pqwire::SeqVerdict verdict = pqwire::CheckSeq(&recv_expect_, h.seq, &gap);
                    if (gap > 0) loss->Add(gap);
                    if (verdict == pqwire::SeqVerdict::kDrop) return Took::kDropped;
                    const uint64_t body = whole - pqwire::kHeaderLen;
                    if (body == 0 || body > size || body > PIPEQ_ITEM_MAX) {
                        loss->Add(1);
                        return Took::kDropped;
                    }
                    memcpy(buf, msg + pqwire::kHeaderLen, static_cast<size_t>(body));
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
        }
        if (!Fill(func)) return Took::kNothing;
    }
}

void ClientChannel::SayByeAndWait(int wait_ms) {
    if (!Send("PipeQ_Del", pqwire::kBye, nullptr, 0, true)) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const int ms = RemainingMs(deadline);
        if (ms == 0) return;
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) continue;
        // What still arrives is not taken any more; the end of the stream
        // shows that the service closed the channel.
        const ssize_t n = recv(sock_, in_, kInSize, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

} // namespace pipeq
