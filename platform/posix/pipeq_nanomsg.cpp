// Message queue service over nanomsg (wire form: docs/transport.md).
//
// The service binds an NN_REP socket on the endpoint as a rendezvous. A client
// asks it for a channel with a hello over NN_REQ; the service binds a private
// NN_PAIR socket for that client, answers with its address, and the two ends
// finish a hello/welcome exchange on the pair before the client's connect
// succeeds. Items then travel only over the client's own pair, so each client
// sees only what is sent to its peer word, and a blocking pair send with a
// bounded timeout gives honest failure and back-pressure.
//
// Every item carries a small transport header with a per-direction sequence
// number, so a receiver counts the items that went missing.

#include "pipeq.h"

#include <endian.h>
#include <errno.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kdlt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole budget of PipeQ_Connect, from the first hello to the welcome.
constexpr int kConnectBudgetMs = 1000;
// Longest wait of one send for the send lock and a writable pipe.
constexpr int kSendWaitMs = 300;
// A channel whose client has not said hello on the pair by then is dropped.
constexpr int kPendingMs = 2000;
// While clients are connected, the listener's descriptor becomes readable at
// this interval so that gone clients are noticed without traffic.
constexpr int kSweepMs = 500;
// Longest wait of a releasing client for the service to close the channel
// in answer to its bye.
constexpr int kByeWaitMs = 200;
// Bound of the work of one PipeQ_RecvItem call, so control traffic cannot
// hold the loop thread.
constexpr int kMaxTurns = 64;

constexpr uint8_t kMagic0 = 'P';
constexpr uint8_t kMagic1 = 'Q';
constexpr uint8_t kVersion = 1;

enum Kind : uint8_t {
    kData = 1,    // an item; numbered
    kHello = 2,   // client to service: on the rendezvous and then on the pair
    kAddress = 3, // rendezvous answer: the private address, empty to refuse
    kWelcome = 4, // service to client on the pair: the channel works
    kBye = 5,     // either way on the pair: this end is going away
};

// Precedes every message on the wire; seq is little-endian.
struct Header {
    uint8_t magic0;
    uint8_t magic1;
    uint8_t version;
    uint8_t kind;
    uint32_t seq;
};
static_assert(sizeof(Header) == 8, "the transport header is 8 bytes on the wire");

// The longest private address is the endpoint plus ".<pid>.<peer>".
constexpr size_t kSuffixMax = 1 + 10 + 1 + 10;
constexpr size_t kUnixPathMax = 107;

void LogError(const char *func, int line, const char *what) {
    kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "pipeq_nanomsg", func, line, "%s: %s", what,
             nn_strerror(nn_errno()));
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool SetTimeout(int sock, int option, int ms) {
    return nn_setsockopt(sock, NN_SOL_SOCKET, option, &ms, sizeof ms) == 0;
}

int ReceiveFd(int sock) {
    int fd = -1;
    size_t size = sizeof fd;
    if (nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVFD, &fd, &size) != 0) return -1;
    return fd;
}

Header MakeHeader(Kind kind, uint32_t seq) {
    return Header{kMagic0, kMagic1, kVersion, kind, htole32(seq)};
}

bool HeaderValid(const Header &h) {
    return h.magic0 == kMagic0 && h.magic1 == kMagic1 && h.version == kVersion;
}

// Sends the header and an optional body as one message without copying them
// together first.
int SendMessage(int sock, const Header &h, const void *body, size_t len, int flags) {
    nn_iovec iov[2] = {{const_cast<Header *>(&h), sizeof h}, {const_cast<void *>(body), len}};
    nn_msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    return nn_sendmsg(sock, &msg, flags);
}

// Receives into the header and the body buffer; returns the whole message
// length (which exceeds sizeof(Header) + size when the body was cut), or -1.
int RecvMessage(int sock, Header *h, void *body, size_t size, int flags) {
    nn_iovec iov[2] = {{h, sizeof *h}, {body, size}};
    nn_msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = size > 0 ? 2 : 1;
    return nn_recvmsg(sock, &msg, flags);
}

bool PeerConnected(int sock) {
    return nn_get_statistic(sock, NN_STAT_CURRENT_CONNECTIONS) != 0;
}

// One end of a pair: the client's only channel, or one client's channel on
// the listener. The listener hands out shared references so that a sender on
// another thread keeps the socket open while the loop thread drops the peer.
struct Channel {
    int sock = -1;
    int rcvfd = -1;
    Clock::time_point created = Clock::now();
    std::atomic<bool> established{false}; // the hello/welcome exchange is done
    std::atomic<bool> closed{false};      // the other end said bye

    // Send side: one sender at a time, so that the sequence numbers go out
    // in order. The turn is a flag under a mutex with a bounded wait on a
    // condition variable (the timed lock of std::timed_mutex is opaque to
    // the thread sanitizer).
    std::mutex send_mu;
    std::condition_variable send_cv;
    bool sending = false;  // a sender has the turn (under send_mu)
    uint32_t send_seq = 1; // next data sequence number (while sending)
    int sndtimeo = -1;     // timeout set on sock (while sending)

    // Receive side; used by the loop thread only.
    uint32_t recv_expect = 1;

    Channel() = default;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    ~Channel() {
        if (sock >= 0) nn_close(sock);
    }

    // Sends one message and waits at most kSendWaitMs in all; a data item
    // takes the next sequence number only when it went out.
    bool Send(Kind kind, const void *body, size_t len, bool wait) {
        if (closed.load()) return false;
        // The common case first: nobody else is sending and the pipe takes
        // the message at once. The turn is held through send_mu itself, so
        // the numbers still go out in order; anything else (another sender,
        // a full pipe, no pipe at all) takes the bounded path below.
        {
            std::unique_lock<std::mutex> lock(send_mu, std::try_to_lock);
            if (lock.owns_lock() && !sending) {
                const Header h = MakeHeader(kind, kind == kData ? send_seq : 0);
                if (SendMessage(sock, h, body, len, NN_DONTWAIT) >= 0) {
                    if (kind == kData) ++send_seq;
                    return true;
                }
            }
        }
        if (!PeerConnected(sock)) return false;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
        {
            std::unique_lock<std::mutex> lock(send_mu);
            if (!send_cv.wait_until(lock, wait ? deadline : Clock::now(), [&] { return !sending; }))
                return false;
            sending = true;
        }
        const bool sent = SendTurn(kind, body, len, wait ? RemainingMs(deadline) : -1);
        {
            std::lock_guard<std::mutex> lock(send_mu);
            sending = false;
        }
        send_cv.notify_one();
        return sent;
    }

    // The send itself, while this thread has the turn; wait_ms -1 does not
    // wait for the pipe.
    bool SendTurn(Kind kind, const void *body, size_t len, int wait_ms) {
        if (wait_ms == 0) return false;
        if (wait_ms > 0 && wait_ms != sndtimeo) {
            if (!SetTimeout(sock, NN_SNDTIMEO, wait_ms)) return false;
            sndtimeo = wait_ms;
        }
        const Header h = MakeHeader(kind, kind == kData ? send_seq : 0);
        if (SendMessage(sock, h, body, len, wait_ms < 0 ? NN_DONTWAIT : 0) < 0) return false;
        if (kind == kData) ++send_seq;
        return true;
    }
};

enum class Got { kNothing, kItem, kControl };

} // namespace

struct PipeQ {
    bool listener = false;
    std::atomic<uint32_t> lost{0};

    // Client queue.
    std::shared_ptr<Channel> chan;

    // Listening queue.
    int rep = -1;  // rendezvous socket on the endpoint
    int epfd = -1; // the descriptor handed out: rendezvous, pairs and timer
    int tfd = -1;  // sweep timer, armed while peers exist
    bool timer_armed = false;
    std::string addr;
    int pid = 0;
    uint32_t next_peer = 1; // loop thread only
    std::mutex mu;          // guards peers
    std::unordered_map<uint32_t, std::shared_ptr<Channel>> peers;

    PipeQ() = default;
    PipeQ(const PipeQ &) = delete;
    PipeQ &operator=(const PipeQ &) = delete;
    ~PipeQ() {
        if (rep >= 0) nn_close(rep);
        if (epfd >= 0) close(epfd);
        if (tfd >= 0) close(tfd);
    }
};

namespace {

constexpr uint64_t kTagRendezvous = 1ull << 32;
constexpr uint64_t kTagTimer = 2ull << 32;

// Takes one message off a channel. An item is stored in buf; everything else
// is handled here. Counts gaps in the sequence and items that cannot be
// delivered whole as lost.
Got TakeOne(PipeQ &q, Channel &c, void *buf, uint32_t size, uint32_t *len, Kind *kind) {
    Header h;
    const int got = RecvMessage(c.sock, &h, buf, size, NN_DONTWAIT);
    if (got < 0) return Got::kNothing;
    if (static_cast<size_t>(got) < sizeof h || !HeaderValid(h)) {
        q.lost.fetch_add(1);
        return Got::kControl;
    }
    *kind = static_cast<Kind>(h.kind);
    if (h.kind != kData) return Got::kControl;
    const uint32_t seq = le32toh(h.seq);
    const uint32_t gap = seq - c.recv_expect;
    if (gap < 0x80000000u) {
        if (gap > 0) q.lost.fetch_add(gap);
        c.recv_expect = seq + 1;
    }
    const size_t body = static_cast<size_t>(got) - sizeof h;
    if (body == 0 || body > size) {
        q.lost.fetch_add(1);
        return Got::kControl;
    }
    *len = static_cast<uint32_t>(body);
    return Got::kItem;
}

void ArmTimer(PipeQ &q, bool on) {
    if (on == q.timer_armed) return;
    itimerspec its;
    memset(&its, 0, sizeof its);
    if (on) {
        its.it_value.tv_nsec = its.it_interval.tv_nsec = kSweepMs * 1000000L;
    }
    if (timerfd_settime(q.tfd, 0, &its, nullptr) == 0) q.timer_armed = on;
}

// Releases a channel of the listener (loop thread). The socket, and with it
// the private socket file, goes when the last sender lets go of it.
void DropPeer(PipeQ &q, uint32_t peer) {
    std::shared_ptr<Channel> c;
    {
        std::lock_guard<std::mutex> lock(q.mu);
        auto it = q.peers.find(peer);
        if (it == q.peers.end()) return;
        c = std::move(it->second);
        q.peers.erase(it);
    }
    epoll_ctl(q.epfd, EPOLL_CTL_DEL, c->rcvfd, nullptr);
}

// Drops the channels whose client went away or never finished its hello.
void Sweep(PipeQ &q) {
    const auto now = Clock::now();
    std::vector<uint32_t> gone;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(q.mu);
        for (const auto &entry : q.peers) {
            const Channel &c = *entry.second;
            const bool stale = c.established.load()
                                   ? (c.closed.load() || !PeerConnected(c.sock))
                                   : now - c.created > std::chrono::milliseconds(kPendingMs);
            if (stale) gone.push_back(entry.first);
        }
        empty = q.peers.size() == gone.size();
    }
    for (uint32_t peer : gone) DropPeer(q, peer);
    if (empty) ArmTimer(q, false);
}

void Refuse(PipeQ &q) {
    const Header h = MakeHeader(kAddress, 0);
    SendMessage(q.rep, h, nullptr, 0, NN_DONTWAIT);
}

// Answers one hello on the rendezvous with the address of a fresh pair.
void Accept(PipeQ &q) {
    Header h;
    char scratch[16];
    const int got = RecvMessage(q.rep, &h, scratch, sizeof scratch, NN_DONTWAIT);
    if (got < 0) return;
    if (static_cast<size_t>(got) < sizeof h || !HeaderValid(h) || h.kind != kHello) {
        Refuse(q);
        return;
    }
    uint32_t peer = q.next_peer++;
    if (peer == 0) peer = q.next_peer++;
    char addr[NN_SOCKADDR_MAX];
    snprintf(addr, sizeof addr, "%s.%d.%u", q.addr.c_str(), q.pid, peer);

    auto c = std::make_shared<Channel>();
    c->sock = nn_socket(AF_SP, NN_PAIR);
    if (c->sock < 0 || nn_bind(c->sock, addr) < 0 || (c->rcvfd = ReceiveFd(c->sock)) < 0) {
        LogError(__func__, __LINE__, "private socket");
        Refuse(q);
        return;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = peer;
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, c->rcvfd, &ev) != 0) {
        Refuse(q);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(q.mu);
        q.peers.emplace(peer, c);
    }
    ArmTimer(q, true);
    const Header answer = MakeHeader(kAddress, 0);
    if (SendMessage(q.rep, answer, addr, strlen(addr), NN_DONTWAIT) < 0) DropPeer(q, peer);
}

int RecvListener(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        epoll_event ev;
        const int n = epoll_wait(q.epfd, &ev, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        if (ev.data.u64 == kTagTimer) {
            uint64_t ticks;
            if (read(q.tfd, &ticks, sizeof ticks) < 0) {
                // Nothing to take: the timer was re-armed meanwhile.
            }
            Sweep(q);
            continue;
        }
        if (ev.data.u64 == kTagRendezvous) {
            Accept(q);
            continue;
        }
        const uint32_t from = static_cast<uint32_t>(ev.data.u64);
        std::shared_ptr<Channel> c;
        {
            std::lock_guard<std::mutex> lock(q.mu);
            auto it = q.peers.find(from);
            if (it != q.peers.end()) c = it->second;
        }
        if (!c) continue;
        Kind kind = kData;
        switch (TakeOne(q, *c, buf, size, len, &kind)) {
        case Got::kNothing:
            break;
        case Got::kItem:
            if (!c->established.load()) {
                // Data before the hello breaks the protocol; the item is lost.
                q.lost.fetch_add(1);
                break;
            }
            if (peer) *peer = from;
            return 1;
        case Got::kControl:
            if (kind == kHello) {
                c->established.store(true);
                if (!c->Send(kWelcome, nullptr, 0, false)) DropPeer(q, from);
            } else if (kind == kBye) {
                c->closed.store(true);
                DropPeer(q, from);
            }
            break;
        }
    }
    return 0;
}

int RecvClient(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    Channel &c = *q.chan;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        Kind kind = kData;
        switch (TakeOne(q, c, buf, size, len, &kind)) {
        case Got::kNothing:
            return 0;
        case Got::kItem:
            if (peer) *peer = 0;
            return 1;
        case Got::kControl:
            if (kind == kBye) c.closed.store(true);
            break;
        }
    }
    return 0;
}

bool WaitReply(int sock, Clock::time_point deadline, Kind want, char *body, size_t size,
               size_t *len) {
    Header h;
    const int ms = RemainingMs(deadline);
    if (ms == 0 || !SetTimeout(sock, NN_RCVTIMEO, ms)) return false;
    const int got = RecvMessage(sock, &h, body, size, 0);
    if (got < static_cast<int>(sizeof h) || !HeaderValid(h) || h.kind != want) return false;
    *len = static_cast<size_t>(got) - sizeof h;
    return *len <= size;
}

bool SendWithin(int sock, Clock::time_point deadline, Kind kind) {
    const int ms = RemainingMs(deadline);
    if (ms == 0 || !SetTimeout(sock, NN_SNDTIMEO, ms)) return false;
    return SendMessage(sock, MakeHeader(kind, 0), nullptr, 0, 0) >= 0;
}

// Asks the rendezvous at addr for a private address.
bool AskRendezvous(const char *addr, Clock::time_point deadline, char *priv, size_t size) {
    const int req = nn_socket(AF_SP, NN_REQ);
    if (req < 0) {
        LogError(__func__, __LINE__, "request socket");
        return false;
    }
    size_t len = 0;
    const bool ok = nn_connect(req, addr) >= 0 && SendWithin(req, deadline, kHello) &&
                    WaitReply(req, deadline, kAddress, priv, size - 1, &len) && len > 0;
    nn_close(req);
    if (ok) priv[len] = '\0';
    return ok;
}

int Connect(PipeQ **q, const char *addr, int *fd) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectBudgetMs);
    char priv[NN_SOCKADDR_MAX + 1];
    if (!AskRendezvous(addr, deadline, priv, sizeof priv)) return 0;

    auto c = std::make_shared<Channel>();
    c->sock = nn_socket(AF_SP, NN_PAIR);
    if (c->sock < 0) {
        LogError(__func__, __LINE__, "pair socket");
        return 0;
    }
    char scratch[16];
    size_t len = 0;
    if (nn_connect(c->sock, priv) < 0 || !SendWithin(c->sock, deadline, kHello) ||
        !WaitReply(c->sock, deadline, kWelcome, scratch, sizeof scratch, &len))
        return 0;
    c->rcvfd = ReceiveFd(c->sock);
    if (c->rcvfd < 0) return 0;
    c->established.store(true);

    std::unique_ptr<PipeQ> queue(new PipeQ);
    queue->chan = std::move(c);
    *fd = queue->chan->rcvfd;
    *q = queue.release();
    return 1;
}

int Listen(PipeQ **q, const char *addr, int *fd) {
    const size_t len = strlen(addr);
    if (strncmp(addr, "ipc://", 6) != 0 || len + kSuffixMax >= NN_SOCKADDR_MAX ||
        len - 6 + kSuffixMax > kUnixPathMax)
        return 0;
    std::unique_ptr<PipeQ> queue(new PipeQ);
    queue->listener = true;
    queue->addr = addr;
    queue->pid = static_cast<int>(getpid());
    queue->rep = nn_socket(AF_SP, NN_REP);
    if (queue->rep < 0) {
        LogError(__func__, __LINE__, "rendezvous socket");
        return 0;
    }
    if (nn_bind(queue->rep, addr) < 0) {
        kdlt_Log(-1, KDLT_LEVEL_WARN, 0, "pipeq_nanomsg", __func__, __LINE__,
                 "cannot listen on %s: %s", addr, nn_strerror(nn_errno()));
        return 0;
    }
    const int rcvfd = ReceiveFd(queue->rep);
    queue->epfd = epoll_create1(EPOLL_CLOEXEC);
    queue->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (rcvfd < 0 || queue->epfd < 0 || queue->tfd < 0) {
        LogError(__func__, __LINE__, "listener descriptors");
        return 0;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = kTagRendezvous;
    if (epoll_ctl(queue->epfd, EPOLL_CTL_ADD, rcvfd, &ev) != 0) return 0;
    ev.data.u64 = kTagTimer;
    if (epoll_ctl(queue->epfd, EPOLL_CTL_ADD, queue->tfd, &ev) != 0) return 0;
    *fd = queue->epfd;
    *q = queue.release();
    return 1;
}

// Runs an entry point so that no exception leaves the C interface.
template <typename Fn> int Guarded(Fn fn) {
    try {
        return fn();
    } catch (const std::exception &e) {
        kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "pipeq_nanomsg", "PipeQ", __LINE__, "%s", e.what());
    } catch (...) {
        kdlt_Log(-1, KDLT_LEVEL_ERROR, 0, "pipeq_nanomsg", "PipeQ", __LINE__, "unknown failure");
    }
    return 0;
}

} // namespace

extern "C" {

KRP_API int PipeQ_Connect(PipeQ **q, const char *addr, uint32_t flags, int *fd,
                          uint32_t reserved1, uint32_t reserved2) {
    (void)flags;
    (void)reserved1;
    (void)reserved2;
    if (!q || !addr || !fd) return 0;
    return Guarded([&] { return Connect(q, addr, fd); });
}

KRP_API int PipeQ_Listen(PipeQ **q, const char *addr, uint32_t flags, int *fd,
                         uint32_t reserved1, uint32_t reserved2) {
    (void)flags;
    (void)reserved1;
    (void)reserved2;
    if (!q || !addr || !fd) return 0;
    return Guarded([&] { return Listen(q, addr, fd); });
}

KRP_API int PipeQ_SendItem(PipeQ *q, const void *item, uint32_t len, uint32_t peer) {
    if (!q || !item || len == 0 || len > PIPEQ_ITEM_MAX) return 0;
    return Guarded([&] {
        if (!q->listener) return peer == 0 && q->chan->Send(kData, item, len, true) ? 1 : 0;
        std::shared_ptr<Channel> c;
        {
            std::lock_guard<std::mutex> lock(q->mu);
            auto it = q->peers.find(peer);
            if (it != q->peers.end()) c = it->second;
        }
        return c && c->established.load() && c->Send(kData, item, len, true) ? 1 : 0;
    });
}

KRP_API int PipeQ_RecvItem(PipeQ *q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    if (len) *len = 0;
    if (!q || !buf || size == 0 || !len) return 0;
    return Guarded([&] {
        return q->listener ? RecvListener(*q, buf, size, len, peer)
                           : RecvClient(*q, buf, size, len, peer);
    });
}

KRP_API int PipeQ_GetItemPathLose(PipeQ *q, uint32_t *count) {
    if (!q || !count) return 0;
    *count = q->lost.load();
    return 1;
}

KRP_API int PipeQ_IsConnected(PipeQ *q) {
    if (!q || q->listener || !q->chan) return 0;
    return !q->chan->closed.load() && PeerConnected(q->chan->sock) ? 1 : 0;
}

KRP_API int PipeQ_GetPeers(PipeQ *q, uint32_t *peers, uint32_t max, uint32_t *count) {
    if (!q || !q->listener || !count || (max > 0 && !peers)) return 0;
    std::lock_guard<std::mutex> lock(q->mu);
    uint32_t n = 0;
    for (const auto &entry : q->peers) {
        if (!entry.second->established.load()) continue;
        if (n < max) peers[n] = entry.first;
        ++n;
    }
    *count = n;
    return 1;
}

KRP_API int PipeQ_Del(PipeQ **q) {
    if (!q || !*q) return 0;
    std::unique_ptr<PipeQ> queue(*q);
    *q = nullptr;
    return Guarded([&] {
        // Closing a socket drops what it has not written yet, so a client
        // says bye and waits for the service to close the channel: the bye
        // comes last on the stream, so everything before it has arrived.
        if (!queue->listener) {
            Channel &c = *queue->chan;
            if (c.Send(kBye, nullptr, 0, true)) {
                const auto deadline = Clock::now() + std::chrono::milliseconds(kByeWaitMs);
                while (PeerConnected(c.sock) && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return 1;
        }
        // The service's bye tells its clients to send no more; they notice
        // the closed connection without it as well.
        for (const auto &entry : queue->peers)
            if (entry.second->established.load()) entry.second->Send(kBye, nullptr, 0, false);
        queue->peers.clear();
        return 1;
    });
}

} // extern "C"
