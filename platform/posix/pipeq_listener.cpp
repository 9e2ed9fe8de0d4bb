// The service's side of the queue: the rendezvous on the endpoint, which
// hands out channels within caps per client process, per user and overall,
// and the loop step that serves the channels (docs/transport.md).
//
// The rendezvous speaks nanomsg's REP framing over a Unix stream socket of
// its own (the clients use nanomsg's REQ), so that it learns each asker's
// process and user from the socket (SO_PEERCRED): the caps hold per client
// process and per user, and each channel's socket file is handed to the user
// that asked (pipeq_files.cpp).
#include <endian.h>
#include <errno.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "kdlt.h"
#include "pipeq_files.h"
#include "pipeq_queue.h"

namespace pipeq {
namespace {

// A channel whose client has not said hello on it by then is dropped.
constexpr int kPendingMs = 500;
// Housekeeping interval while channels or askers exist.
constexpr int kSweepMs = 500;
// Bound of the work of one receive call, so that control traffic cannot
// hold the loop thread.
constexpr int kMaxTurns = 64;
// Open rendezvous connections, overall, per user and per client process;
// more are closed at once. A connection is closed after kAskerLifeMs in any
// case. A user's cap is half the overall one, so that the processes of one
// user never lock out the clients of another.
constexpr int kMaxAskers = 128;
constexpr int kMaxAskersPerUser = 64;
constexpr int kMaxAskersPerProcess = 16;
constexpr int kAskerLifeMs = 1000;
constexpr int kAcceptsPerTurn = 128;
// Channels handed out and not yet opened by their client's hello, overall,
// per user and per client process; hellos beyond are answered with a
// refusal.
constexpr int kMaxPending = 32;
constexpr int kMaxPendingPerUser = 16;
constexpr int kMaxPendingPerProcess = 4;

constexpr uint64_t kTagListen = 1ull << 32;
constexpr uint64_t kTagTimer = 2ull << 32;
constexpr uint64_t kTagAsker = 3ull << 32;

// nanomsg's protocol headers: this end is a REP socket, the asker a REQ.
constexpr uint8_t kSpRep[8] = {0x00, 'S', 'P', 0x00, 0x00, 0x31, 0x00, 0x00};
constexpr uint8_t kSpReq[8] = {0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};

void ArmTimer(Listener &l, bool on) {
    if (on == l.timer_armed) return;
    itimerspec its;
    memset(&its, 0, sizeof its);
    if (on) its.it_value.tv_nsec = its.it_interval.tv_nsec = kSweepMs * 1000000L;
    if (timerfd_settime(l.tfd, 0, &its, nullptr) == 0) l.timer_armed = on;
}

void Watch(Listener &l, int fd, uint64_t tag) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    epoll_ctl(l.epfd, EPOLL_CTL_ADD, fd, &ev);
}

// The count kept for key; looking does not add an entry, so the tables hold
// only the processes and users that hold slots.
template <typename Key> int CountOf(const std::unordered_map<Key, int> &counts, Key key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// Gives back the pending slot that a channel holds until its hello.
void ReleaseSlot(Listener &l, Channel &c) {
    if (!c.holds_slot) return;
    c.holds_slot = false;
    --l.pending;
    auto it = l.pending_of.find(c.client_pid);
    if (it != l.pending_of.end() && --it->second <= 0) l.pending_of.erase(it);
    auto of_user = l.pending_of_user.find(c.client_uid);
    if (of_user != l.pending_of_user.end() && --of_user->second <= 0)
        l.pending_of_user.erase(of_user);
}

// Removes the socket file of a channel, if it is still the channel's.
void RemoveChannelFile(Listener &l, uint32_t peer) {
    auto it = l.files.find(peer);
    if (it == l.files.end()) return;
    RemoveSocketFile(it->second.path, it->second.ino);
    l.files.erase(it);
}

// Releases a channel (loop thread): nobody can connect to it from here on;
// the socket goes when the last sender lets go of it.
void DropPeer(Listener &l, uint32_t peer) {
    std::shared_ptr<Channel> c;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        auto it = l.peers.find(peer);
        if (it == l.peers.end()) return;
        c = std::move(it->second);
        l.peers.erase(it);
    }
    ReleaseSlot(l, *c);
    RemoveChannelFile(l, peer);
    epoll_ctl(l.epfd, EPOLL_CTL_DEL, c->rcvfd(), nullptr);
}

void DropAsker(Listener &l, int fd) {
    epoll_ctl(l.epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    l.askers.erase(fd);
}

// Drops the channels whose client went away or never said hello, and
// rendezvous connections held too long; with expired_only, only the pending
// channels past their wait.
void Sweep(Listener &l, bool expired_only) {
    const auto now = Clock::now();
    std::vector<uint32_t> gone;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        for (const auto &entry : l.peers) {
            Channel &c = *entry.second;
            const bool stale = c.state() == LinkState::kPending
                                   ? now - c.created() > std::chrono::milliseconds(kPendingMs)
                                   : !expired_only && !c.CheckLink("PipeQ_RecvItem");
            if (stale) gone.push_back(entry.first);
        }
    }
    for (uint32_t peer : gone)
        DropPeer(l, peer);
    if (expired_only) return;
    std::vector<int> old;
    for (const auto &entry : l.askers)
        if (now - entry.second.since > std::chrono::milliseconds(kAskerLifeMs))
            old.push_back(entry.first);
    for (int fd : old)
        DropAsker(l, fd);
    bool idle;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        idle = l.peers.empty();
    }
    ArmTimer(l, !(idle && l.askers.empty()));
}

// Counts refusals and writes a record for the first and then every 1024th,
// so that a flood does not flood the log as well.
void NoteRefusal(const char *why, pid_t pid) {
    static std::atomic<uint32_t> refusals{0};
    const uint32_t n = refusals.fetch_add(1);
    if ((n & 1023u) == 0)
        Log(KDLT_LEVEL_WARN, "PipeQ_RecvItem", __LINE__,
            "refused a channel to pid %d: %s (%u refusals)", static_cast<int>(pid), why, n + 1);
}

// Answers a request on the rendezvous in nanomsg's framing: the request id,
// then the transport header and the body.
bool Answer(Asker &a, const uint8_t reqid[4], const char *body, size_t len) {
    uint8_t out[1 + 8 + 4 + pqwire::kHeaderLen + NN_SOCKADDR_MAX];
    if (len > NN_SOCKADDR_MAX) return false;
    const uint64_t size = htobe64(4 + pqwire::kHeaderLen + len);
    out[0] = 0x01;
    memcpy(out + 1, &size, 8);
    memcpy(out + 9, reqid, 4);
    pqwire::Encode(out + 13, pqwire::kAddress, 0);
    if (len > 0) memcpy(out + 13 + pqwire::kHeaderLen, body, len);
    const size_t total = 13 + pqwire::kHeaderLen + len;
    return send(a.fd, out, total, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(total);
}

// Hands out a channel to the asker, or refuses.
bool Grant(Listener &l, Asker &a, const uint8_t reqid[4]) {
    static const char *const func = "PipeQ_RecvItem";
    Sweep(l, true);
    if (l.pending >= kMaxPending) {
        NoteRefusal("too many channels wait for their hello", a.pid);
        return Answer(a, reqid, nullptr, 0);
    }
    if (CountOf(l.pending_of_user, a.uid) >= kMaxPendingPerUser) {
        NoteRefusal("too many channels of its user wait for their hello", a.pid);
        return Answer(a, reqid, nullptr, 0);
    }
    if (CountOf(l.pending_of, a.pid) >= kMaxPendingPerProcess) {
        NoteRefusal("too many of its channels wait for their hello", a.pid);
        return Answer(a, reqid, nullptr, 0);
    }
    uint32_t peer = l.next_peer++;
    if (peer == 0) peer = l.next_peer++;
    char addr[NN_SOCKADDR_MAX];
    if (pqwire::FormatChannelAddress(addr, sizeof addr, l.addr.c_str(), l.pid, peer, Nonce()) == 0)
        return Answer(a, reqid, nullptr, 0);
    // The socket is bound in the private directory, where nobody else can
    // reach it, and moved into place once it has its mode and owner: only
    // the user that asked can ever connect to the channel's file.
    const std::string name = std::to_string(peer);
    const std::string bound = "ipc://" + l.dir.path + "/" + name;
    const int sock = nn_socket(AF_SP, NN_PAIR);
    if (sock < 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "channel socket: %s", nn_strerror(nn_errno()));
        return Answer(a, reqid, nullptr, 0);
    }
    auto c = std::make_shared<Channel>(sock, true);
    if (nn_bind(sock, bound.c_str()) < 0 || c->rcvfd() < 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "channel %s: %s", addr, nn_strerror(nn_errno()));
        return Answer(a, reqid, nullptr, 0);
    }
    ChannelFile file;
    file.path = addr + 6;
    if (!PlaceChannelFile(func, l.dir, name, file.path, a.uid, &file.ino))
        return Answer(a, reqid, nullptr, 0);
    l.files.emplace(peer, std::move(file));
    c->client_pid = a.pid;
    c->client_uid = a.uid;
    c->holds_slot = true;
    ++l.pending;
    ++l.pending_of[a.pid];
    ++l.pending_of_user[a.uid];
    {
        std::lock_guard<std::mutex> lock(l.mu);
        l.peers.emplace(peer, c);
    }
    Watch(l, c->rcvfd(), peer);
    ArmTimer(l, true);
    if (!Answer(a, reqid, addr, strlen(addr))) {
        DropPeer(l, peer);
        return false;
    }
    return true;
}

// Takes the waiting connections off the endpoint, at most kAcceptsPerTurn:
// those beyond a cap are closed at once, so the queue of connections to
// accept never stays full for long under a flood.
void AcceptAskers(Listener &l) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        const int fd = accept4(l.lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(fd);
            continue;
        }
        int of_pid = 0;
        int of_user = 0;
        for (const auto &entry : l.askers) {
            if (entry.second.pid == cred.pid) ++of_pid;
            if (entry.second.uid == cred.uid) ++of_user;
        }
        if (static_cast<int>(l.askers.size()) >= kMaxAskers || of_user >= kMaxAskersPerUser ||
            of_pid >= kMaxAskersPerProcess) {
            NoteRefusal("too many rendezvous connections", cred.pid);
            close(fd);
            continue;
        }
        // A client's check that something listens closes at once.
        if (send(fd, kSpRep, sizeof kSpRep, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof kSpRep) {
            close(fd);
            continue;
        }
        Asker &a = l.askers[fd];
        a.fd = fd;
        a.pid = cred.pid;
        a.uid = cred.uid;
        a.since = Clock::now();
        Watch(l, fd, kTagAsker | static_cast<uint32_t>(fd));
        ArmTimer(l, true);
    }
}

// Reads what an asker sent and answers its complete requests.
void ServeAsker(Listener &l, int fd) {
    auto it = l.askers.find(fd);
    if (it == l.askers.end()) return;
    Asker &a = it->second;
    const ssize_t n = recv(fd, a.in + a.have, sizeof a.in - a.have, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        DropAsker(l, fd);
        return;
    }
    if (n < 0) return;
    a.have += static_cast<size_t>(n);
    size_t at = 0;
    bool ok = true;
    if (!a.greeted && a.have >= sizeof kSpReq) {
        ok = memcmp(a.in, kSpReq, sizeof kSpReq) == 0;
        a.greeted = true;
        at = sizeof kSpReq;
    }
    while (ok && a.greeted && a.have - at >= 9) {
        uint64_t size;
        memcpy(&size, a.in + at + 1, 8);
        size = be64toh(size);
        // A request is the 4-byte id and a hello; anything bigger is no
        // hello of this form.
        if (a.in[at] != 0x01 || size < 4 || size > sizeof a.in - 9) {
            ok = false;
            break;
        }
        if (a.have - at < 9 + size) break;
        const uint8_t *req = a.in + at + 9;
        pqwire::Header h;
        const bool hello = pqwire::Decode(req + 4, size - 4, &h) && h.kind == pqwire::kHello;
        ok = hello ? Grant(l, a, req) : Answer(a, req, nullptr, 0);
        at += 9 + size;
    }
    if (!ok) {
        DropAsker(l, fd);
        return;
    }
    memmove(a.in, a.in + at, a.have - at);
    a.have -= at;
    if (a.have == sizeof a.in) DropAsker(l, fd);
}

} // namespace

std::shared_ptr<Channel> FindPeer(Listener &l, uint32_t peer) {
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = l.peers.find(peer);
    return it == l.peers.end() ? nullptr : it->second;
}

int ListenOn(PipeQ **q, const char *addr, int *fd) {
    static const char *const func = "PipeQ_Listen";
    const size_t len = strlen(addr);
    if (strncmp(addr, "ipc://", 6) != 0 || len + pqwire::kSuffixMax >= NN_SOCKADDR_MAX ||
        len - 6 + pqwire::kSuffixMax >= sizeof(sockaddr_un::sun_path)) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "not an ipc:// endpoint of a usable length: %s",
            addr);
        return 0;
    }
    std::unique_ptr<PipeQ> queue(new PipeQ);
    queue->listening = true;
    queue->svc.reset(new Listener);
    Listener &l = *queue->svc;
    l.addr = addr;
    l.path = addr + 6;
    l.pid = static_cast<unsigned>(getpid());
    l.epfd = epoll_create1(EPOLL_CLOEXEC);
    l.tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (l.epfd < 0 || l.tfd < 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "listener descriptors: %s", strerror(errno));
        ReleaseListener(*queue);
        return 0;
    }
    if (!MakePrivateDir(func, l.path, l.pid, &l.dir)) {
        ReleaseListener(*queue);
        return 0;
    }
    l.lfd = BindEndpoint(func, l.path, l.dir, &l.ino);
    if (l.lfd < 0) {
        ReleaseListener(*queue);
        return 0;
    }
    // The endpoint is this service's now: what services gone before left
    // next to it goes.
    RemoveDeadFiles(func, l.path, l.dir);
    Watch(l, l.lfd, kTagListen);
    Watch(l, l.tfd, kTagTimer);
    *fd = l.epfd;
    *q = queue.release();
    return 1;
}

int RecvListener(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    Listener &l = *q.svc;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        epoll_event ev;
        const int n = epoll_wait(l.epfd, &ev, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        const uint64_t tag = ev.data.u64;
        if (tag == kTagTimer) {
            uint64_t ticks;
            if (read(l.tfd, &ticks, sizeof ticks) < 0) {
                // Nothing to take: the timer was re-armed meanwhile.
            }
            Sweep(l, false);
            continue;
        }
        if (tag == kTagListen) {
            AcceptAskers(l);
            continue;
        }
        if ((tag >> 32) == (kTagAsker >> 32)) {
            ServeAsker(l, static_cast<int>(tag & 0xffffffffu));
            continue;
        }
        const uint32_t from = static_cast<uint32_t>(tag);
        std::shared_ptr<Channel> c = FindPeer(l, from);
        if (!c) continue;
        switch (c->Take("PipeQ_RecvItem", buf, size, len, &q.lost)) {
        case Took::kNothing:
            if (c->lost()) DropPeer(l, from);
            break;
        case Took::kItem:
            if (!c->open()) {
                // Data before the hello breaks the protocol; the item is lost.
                q.lost.Add(1);
                break;
            }
            if (peer) *peer = from;
            return 1;
        case Took::kHello:
            if (c->Open()) {
                ReleaseSlot(l, *c);
                if (!c->Send("PipeQ_RecvItem", pqwire::kWelcome, nullptr, 0, false))
                    DropPeer(l, from);
            }
            break;
        case Took::kBye: DropPeer(l, from); break;
        default: break;
        }
    }
    return 0;
}

void ReleaseListener(PipeQ &q) {
    Listener &l = *q.svc;
    // The service's bye tells its clients to send no more; they notice the
    // closed connection without it as well.
    {
        std::lock_guard<std::mutex> lock(l.mu);
        for (const auto &entry : l.peers)
            if (entry.second->open())
                entry.second->Send("PipeQ_Del", pqwire::kBye, nullptr, 0, false);
    }
    std::unordered_map<uint32_t, std::shared_ptr<Channel>> peers;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        peers.swap(l.peers);
    }
    peers.clear();
    for (const auto &entry : l.files)
        RemoveSocketFile(entry.second.path, entry.second.ino);
    l.files.clear();
    RemovePrivateDir(&l.dir);
    for (const auto &entry : l.askers)
        close(entry.first);
    l.askers.clear();
    if (l.lfd >= 0) {
        // The socket file goes with the service, unless another service took
        // the path over meanwhile.
        struct stat st;
        if (lstat(l.path.c_str(), &st) == 0 && st.st_ino == l.ino) unlink(l.path.c_str());
        close(l.lfd);
    }
    if (l.epfd >= 0) close(l.epfd);
    if (l.tfd >= 0) close(l.tfd);
    l.lfd = l.epfd = l.tfd = -1;
}

} // namespace pipeq
