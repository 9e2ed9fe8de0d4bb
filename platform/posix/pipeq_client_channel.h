// The client's end of a channel: one Unix stream socket of the transport's
// own, connected once and never again, that speaks nanomsg's framing
// (pipeq_sp.h) towards the service's PAIR socket. Its link state changes
// only through the named transitions (docs/transport.md, "States of a
// channel"):
//
//   pending --Open--> open --Stall--> stalled --Flow--> open
//   any ------------Lose-----------> lost (for good)
//
// The loss is learned from the socket itself: the end of the stream or an
// error, on a receive, a send or a look at the link. Since the socket is
// never connected again, no later binder of the channel's address can get a
// message of this end.
#ifndef PIPEQ_CLIENT_CHANNEL_H
#define PIPEQ_CLIENT_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pipeq_channel.h"
#include "pipeq_sp.h"

namespace pipeq {

class ClientChannel {
public:
    // sock: the connected channel socket, non-blocking, after the handshake
    // (both protocol headers and the welcome have crossed). epfd: the
    // descriptor handed out, which watches sock and evfd, a non-blocking
    // eventfd. Takes all three.
    ClientChannel(int sock, int epfd, int evfd);
    ~ClientChannel();
    ClientChannel(const ClientChannel &) = delete;
    ClientChannel &operator=(const ClientChannel &) = delete;

    int fd() const { return epfd_; }
    LinkState state() const { return state_.load(); }
    bool lost() const { return state() == LinkState::kLost; }

    // Marks the channel open (the welcome arrived during the handshake).
    bool Open();
    void Lose(const char *func, const char *why);

    // Whether the channel is still open or stalled; looks at the socket for
    // the end of the stream without taking anything.
    bool CheckLink(const char *func);

    // Sends one message. A data item takes the next sequence number only
    // when it went out whole. wait: wait up to kSendWaitMs for the turn and
    // for room; a stalled channel never waits.
    bool Send(const char *func, uint8_t kind, const void *body, size_t len, bool wait) {
        const iovec part{const_cast<void *>(body), len};
        return Send(func, kind, &part, len != 0 ? 1 : 0, len, wait);
    }
    // The same for a message whose body is the n parts (at most kMaxParts)
    // one after the other, len bytes in all, written from where they are.
    bool Send(const char *func, uint8_t kind, const iovec *parts, int n, size_t len, bool wait) {
        return Send(func, kind, parts, n, len, wait, nullptr);
    }
    static constexpr int kMaxParts = 2;
    // A data item of len bytes at item, written with its framing in the
    // kHeadLen bytes in front of it (the caller's scratch), as one block.
    bool SendInPlace(const char *func, uint8_t *item, size_t len, bool wait) {
        return Send(func, pqwire::kData, nullptr, 0, len, wait, item - kHeadLen);
    }
    // The framing in front of every message: the frame length, then the header.
    static constexpr size_t kHeadLen = pqsp::kFrameLen + pqwire::kHeaderLen;

    // Takes one message without waiting. An item goes into buf only when it
    // is delivered; everything dropped is counted in loss.
    Took Take(const char *func, void *buf, uint32_t size, uint32_t *len, LossCount *loss);

    // Release: a bye, then up to wait_ms for the service to close the
    // channel (everything before the bye has arrived then).
    void SayByeAndWait(int wait_ms);

private:
    void Stall(const char *func);
    void Flow();
    bool TakeTurn();
    void GiveTurn();
    // front: null, or the kHeadLen bytes in front of the body (len bytes, in
    // place of the parts), where the framing is written so that the message
    // goes out as one block.
    bool Send(const char *func, uint8_t kind, const iovec *parts, int n, size_t len, bool wait,
              uint8_t *front);
    // Writes one message with the turn held; waits for room until deadline
    // when wait is set. *no_room: the pipe had no room in time.
    bool WriteMessage(const char *func, uint8_t kind, const iovec *parts, int n, size_t len,
                      uint8_t *front, bool wait, Clock::time_point deadline, bool *no_room);
    // Reads what the socket holds into in_; false when nothing came (the
    // channel may have been lost meanwhile). A read that left room behind
    // emptied the socket: the next Fill then reports nothing without
    // reading, once, and the caller waits for the descriptor again, which
    // is ready at once if more came meanwhile.
    bool Fill(const char *func);
    // The descriptor handed out reads as ready while whole messages wait in
    // in_ (the socket itself may be empty then).
    void SetBuffered(bool on);

    const int sock_;
    const int epfd_;
    const int evfd_;
    std::atomic<LinkState> state_{LinkState::kPending};

    // Send side, as on the service's channels: one sender at a time, so that
    // the numbers go out in order; waiting senders wait bounded.
    std::mutex send_mu_;
    std::condition_variable send_cv_;
    std::atomic<bool> sending_{false};
    std::atomic<int> waiting_{0};
    uint32_t send_seq_ = 1; // with the turn

    // Receive side; one thread at a time. in_ holds what was read from the
    // socket and not yet taken, from at_ to have_; skip_ counts the bytes
    // still to pass over of a message too long for any item.
    uint32_t recv_expect_ = 1;
    size_t at_ = 0;
    size_t have_ = 0;
    uint64_t skip_ = 0;
    bool buffered_ = false; // evfd_ is signalled
    bool emptied_ = false;  // the last read left the socket empty
    static constexpr size_t kInSize = 16384;
    alignas(8) uint8_t in_[kInSize];
};

} // namespace pipeq

#endif // PIPEQ_CLIENT_CHANNEL_H
