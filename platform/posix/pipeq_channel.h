// The service's end of one client's channel, a nanomsg PAIR socket, with
// its link state (the client's end is pipeq_client_channel.h). The state is held here alone and
// changes only through the named transitions below (docs/transport.md,
// "States of a channel"):
//
//   pending --Open--> open --Stall--> stalled --Flow--> open
//   any ------------Lose-----------> lost (for good)
#ifndef PIPEQ_CHANNEL_H
#define PIPEQ_CHANNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pipeq.h"
#include "pipeq_wire.h"

namespace pipeq {

using Clock = std::chrono::steady_clock;

// Longest wait of one send for its turn and for room towards the peer.
constexpr int kSendWaitMs = 300;

enum class LinkState : uint8_t { kPending, kOpen, kStalled, kLost };

// The loss counter of a receiving queue; stops at its largest value.
class LossCount {
public:
    void Add(uint32_t n) {
        uint32_t cur = value_.load();
        uint32_t next;
        do {
            next = cur > UINT32_MAX - n ? UINT32_MAX : cur + n;
        } while (!value_.compare_exchange_weak(cur, next));
    }
    uint32_t Get() const { return value_.load(); }

private:
    std::atomic<uint32_t> value_{0};
};

// What Channel::Take found.
enum class Took {
    kNothing, // nothing waiting (or the channel is lost)
    kItem,    // an item, copied into the caller's buffer
    kHello,   // a hello (service side: the client is on its channel)
    kWelcome, // a welcome (client side)
    kBye,     // a bye: the channel was lost through it
    kDropped, // something dropped and counted; the caller goes on
};

class Channel {
public:
    // binder: this end bound the address (the service side).
    Channel(int sock, bool binder);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    int sock() const { return sock_; }
    int rcvfd() const { return rcvfd_; }
    LinkState state() const { return state_.load(); }
    bool lost() const { return state() == LinkState::kLost; }
    bool open() const { return state() == LinkState::kOpen || state() == LinkState::kStalled; }
    Clock::time_point created() const { return created_; }

    // Transitions. Open: the hello/welcome exchange is done (pending only).
    // Stall: a send timed out (open only). Flow: the peer took a message
    // again (stalled only). Lose: the peer is gone or the link cannot be
    // trusted any more; records why once, under func.
    bool Open();
    void Stall(const char *func);
    void Flow();
    void Lose(const char *func, const char *why);

    // Reads nanomsg's statistics of the socket: a connection that dropped,
    // or any connection after the first, loses the channel. Returns false
    // when the channel is lost.
    bool CheckLink(const char *func);

    // Sends one message. A data item takes the next sequence number only
    // when it went out. wait: wait up to kSendWaitMs for the turn and for
    // room; a stalled channel never waits.
    bool Send(const char *func, uint8_t kind, const void *body, size_t len, bool wait);

    // Takes one message without waiting. An item goes into buf only when it
    // is delivered; everything dropped is counted in loss.
    Took Take(const char *func, void *buf, uint32_t size, uint32_t *len, LossCount *loss);

    // Service side: who asked for this channel (from the rendezvous).
    pid_t client_pid = 0;
    uid_t client_uid = 0;
    // Service side, loop thread only: the channel counts against the caps on
    // pending channels until its hello.
    bool holds_slot = false;

private:
    // Whether a message just received can only have come over the first
    // connection of the channel's address; loses the channel when another
    // connection was made.
    bool FirstConnectionOnly(const char *func);
    // The send turn: taken without waiting, or given back (waking a sender
    // that waits for it).
    bool TakeTurn();
    void GiveTurn();
    bool TrySendNow(uint8_t kind, const void *body, size_t len);
    bool SendTurn(uint8_t kind, const void *body, size_t len, int wait_ms, bool *timed_out);

    const int sock_;
    const bool binder_; // this end bound the address (the service side)
    int rcvfd_ = -1;
    const Clock::time_point created_ = Clock::now();
    std::atomic<LinkState> state_{LinkState::kPending};

    // Send side: one sender at a time, so that the sequence numbers go out
    // in order. The turn is an atomic flag; a sender that finds it taken
    // waits for it, bounded, on a condition variable (the timed lock of
    // std::timed_mutex is opaque to the thread sanitizer).
    std::mutex send_mu_;
    std::condition_variable send_cv_;
    std::atomic<bool> sending_{false}; // a sender has the turn
    std::atomic<int> waiting_{0};      // senders waiting for the turn
    uint32_t send_seq_ = 1;            // next data sequence number (with the turn)
    int sndtimeo_ = -1;                // timeout set on sock_ (with the turn)

    // Receive side; used by one thread at a time.
    uint32_t recv_expect_ = 1;
    // Every message is received here first, and an item is copied on into
    // the caller's buffer only once it is known to be delivered: nothing
    // dropped ever touches the caller's buffer, and no receive allocates (a
    // message nanomsg holds in place would have to be copied into a heap
    // block of its own to be handed out). A longer message arrives cut
    // short, with its whole length reported.
    alignas(8) uint8_t recv_buf_[pqwire::kHeaderLen + PIPEQ_ITEM_MAX];
};

// Writes a record of the transport under the function name func.
void Log(int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

int RemainingMs(Clock::time_point deadline);
bool SetIntOption(int sock, int option, int value);
int ReceiveFd(int sock);
// Sends the header and an optional body as one message.
int SendMessage(int sock, uint8_t kind, uint32_t seq, const void *body, size_t len, int flags);

} // namespace pipeq

#endif // PIPEQ_CHANNEL_H
