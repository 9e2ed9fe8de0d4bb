// The client's handshake in steps that never wait (pipeq_dial.h): the trust
// checks, the rendezvous request in nanomsg's REQ framing and the channel's
// hello in its PAIR framing, each on a Unix stream socket of the client's
// own (docs/transport.md, "Connecting" and "Trust").
#include "pipeq_dial.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kdlt.h"
#include "pipeq_sp.h"
#include "pipeq_wire.h"

namespace pipeq {
namespace {

// The trust rule for a socket file, before connecting: a socket (never a
// link or anything else) owned by root or by this process's effective user.
bool FileTrusted(const char *func, const char *what, const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "no %s at %s: %s", what, path.c_str(),
            strerror(errno));
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "refused: the %s %s is not a socket file", what,
            path.c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__,
            "refused: the %s %s belongs to uid %u, neither root nor this user (uid %u)", what,
            path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return false;
    }
    return true;
}

// The same rule for the process that listens on the connected socket: the
// kernel's record of it (SO_PEERCRED) cannot be swapped between a check and
// the connect, as a file in a directory others may write can.
bool PeerTrusted(const char *func, const char *what, const std::string &path, int sock) {
    ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "refused: no credentials of the %s %s: %s", what,
            path.c_str(), strerror(errno));
        return false;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__,
            "refused: the %s %s is served by uid %u (pid %d), neither root nor this user "
            "(uid %u)",
            what, path.c_str(), static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid),
            static_cast<unsigned>(geteuid()));
        return false;
    }
    return true;
}

// Connects a new non-blocking stream socket to the socket file without
// waiting: a Unix socket connects at once or not at all. A full backlog
// (EAGAIN) is a busy service, which fails like one that does not answer.
int ConnectNow(const char *func, const char *what, const std::string &path) {
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "refused: the %s %s is too long a path", what,
            path.c_str());
        return -1;
    }
    memcpy(sa.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "socket: %s", strerror(errno));
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return fd;
    const int err = errno;
    close(fd);
    if (err == EAGAIN || err == EWOULDBLOCK)
        Log(KDLT_LEVEL_WARN, func, __LINE__,
            "the service on %s is busy: its backlog is full, nothing accepts", path.c_str());
    else
        Log(KDLT_LEVEL_WARN, func, __LINE__, "nothing listens on %s: %s", path.c_str(),
            strerror(err));
    return -1;
}

// Writes a whole short message on a fresh socket, whose buffer takes it.
bool WriteAll(int fd, const uint8_t *data, size_t len) {
    return send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

void RequestId(uint8_t *id) {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
        v = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
    v |= 0x80000000u;
    for (int i = 0; i < 4; ++i)
        id[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

constexpr const char *kFunc = "PipeQ_Connect";

} // namespace

Dial::~Dial() {
    if (sock_ >= 0) close(sock_);
    if (evfd_ >= 0) close(evfd_);
    if (epfd_ >= 0) close(epfd_);
}

void Dial::CloseSocket() {
    if (sock_ < 0) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, sock_, nullptr);
    close(sock_);
    sock_ = -1;
}

bool Dial::Watch(int fd) const {
    epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.fd = fd;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) == 0;
}

std::unique_ptr<Dial> Dial::Begin(const char *addr) {
    if (strncmp(addr, "ipc://", 6) != 0) {
        Log(KDLT_LEVEL_ERROR, kFunc, __LINE__, "refused: %s is not an ipc:// endpoint", addr);
        return nullptr;
    }
    const std::string path = addr + 6;
    // Nothing listening is found out at once, without a timed wait.
    if (!FileTrusted(kFunc, "endpoint", path)) return nullptr;
    std::unique_ptr<Dial> d(new Dial);
    d->addr_ = addr;
    d->deadline_ = Clock::now() + std::chrono::milliseconds(kConnectBudgetMs);
    d->epfd_ = epoll_create1(EPOLL_CLOEXEC);
    d->evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->epfd_ < 0 || d->evfd_ < 0 || !d->Watch(d->evfd_)) {
        Log(KDLT_LEVEL_ERROR, kFunc, __LINE__, "epoll: %s", strerror(errno));
        return nullptr;
    }
    d->sock_ = ConnectNow(kFunc, "endpoint", path);
    if (d->sock_ < 0 || !PeerTrusted(kFunc, "endpoint", path, d->sock_)) return nullptr;

    // REQ's protocol header and the request: its id, then a hello.
    uint8_t out[pqsp::kProtoLen + pqsp::kFrameLen + pqsp::kRequestIdLen + pqwire::kHeaderLen];
    pqsp::EncodeProto(out, pqsp::kReq);
    pqsp::EncodeFrame(out + pqsp::kProtoLen, pqsp::kRequestIdLen + pqwire::kHeaderLen);
    RequestId(d->request_id_);
    memcpy(out + pqsp::kProtoLen + pqsp::kFrameLen, d->request_id_, pqsp::kRequestIdLen);
    pqwire::Encode(out + pqsp::kProtoLen + pqsp::kFrameLen + pqsp::kRequestIdLen, pqwire::kHello,
                   0);
    if (!WriteAll(d->sock_, out, sizeof out) || !d->Watch(d->sock_)) {
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no answer from the service on %s", addr);
        return nullptr;
    }
    d->phase_ = Phase::kAnswer;
    d->need_ = pqsp::kProtoLen + pqsp::kFrameLen;
    return d;
}

Dial::Result Dial::Fail() {
    // The service's backlog gets its place back at once; the descriptor
    // handed out stays until the queue is released.
    CloseSocket();
    phase_ = Phase::kFailed;
    return Result::kFailed;
}

bool Dial::ReadSome(const char *what) {
    while (have_ < need_) {
        const ssize_t n = recv(sock_, in_ + have_, need_ - have_, MSG_DONTWAIT);
        if (n > 0) {
            have_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "the service closed the %s of %s", what,
            addr_.c_str());
        phase_ = Phase::kFailed;
        return false;
    }
    return true;
}

// The rendezvous answer: REP's header, then the request id and an address
// message. On a valid address the channel is connected and greeted.
bool Dial::OnAnswer() {
    constexpr size_t kHead = pqsp::kProtoLen + pqsp::kFrameLen;
    constexpr size_t kFixed = pqsp::kRequestIdLen + pqwire::kHeaderLen;
    if (need_ == kHead) {
        uint64_t len = 0;
        if (!pqsp::ProtoIs(in_, pqsp::kRep) || !pqsp::DecodeFrame(in_ + pqsp::kProtoLen, &len) ||
            len < kFixed || len > kFixed + sizeof(sockaddr_un::sun_path) + 6) {
            Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no answer from the service on %s",
                addr_.c_str());
            return false;
        }
        need_ = kHead + static_cast<size_t>(len);
        return true;
    }
    const uint8_t *msg = in_ + kHead;
    pqwire::Header h;
    if (memcmp(msg, request_id_, sizeof request_id_) != 0 ||
        !pqwire::Decode(msg + pqsp::kRequestIdLen, need_ - kHead - pqsp::kRequestIdLen, &h) ||
        h.kind != pqwire::kAddress) {
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no answer from the service on %s", addr_.c_str());
        return false;
    }
    const char *text = reinterpret_cast<const char *>(msg + kFixed);
    const size_t text_len = need_ - kHead - kFixed;
    if (text_len == 0) {
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "the service on %s refused a channel", addr_.c_str());
        return false;
    }
    if (!pqwire::ChannelAddressValid(addr_.c_str(), text, text_len)) {
        Log(KDLT_LEVEL_ERROR, kFunc, __LINE__,
            "refused: the service on %s named a channel address not of the form "
            "%s.<pid>.<peer>.<nonce>",
            addr_.c_str(), addr_.c_str());
        return false;
    }
    priv_.assign(text, text_len);
    // The rendezvous is done with; the channel takes its place.
    CloseSocket();
    const std::string path = priv_.substr(6);
    if (!FileTrusted(kFunc, "channel", path)) return false;
    sock_ = ConnectNow(kFunc, "channel", path);
    if (sock_ < 0 || !PeerTrusted(kFunc, "channel", path, sock_)) return false;
    uint8_t out[pqsp::kProtoLen + pqsp::kFrameLen + pqwire::kHeaderLen];
    pqsp::EncodeProto(out, pqsp::kPair);
    pqsp::EncodeFrame(out + pqsp::kProtoLen, pqwire::kHeaderLen);
    pqwire::Encode(out + pqsp::kProtoLen + pqsp::kFrameLen, pqwire::kHello, 0);
    if (!WriteAll(sock_, out, sizeof out) || !Watch(sock_)) {
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no welcome on %s within %d ms", priv_.c_str(),
            kConnectBudgetMs);
        return false;
    }
    phase_ = Phase::kWelcome;
    have_ = 0;
    need_ = kHead;
    return true;
}

// The channel's first message: PAIR's header, then a welcome. Reads no
// further, so what the service sends next stays in the socket for the
// channel.
bool Dial::OnWelcome() {
    constexpr size_t kHead = pqsp::kProtoLen + pqsp::kFrameLen;
    if (need_ == kHead) {
        uint64_t len = 0;
        if (!pqsp::ProtoIs(in_, pqsp::kPair) || !pqsp::DecodeFrame(in_ + pqsp::kProtoLen, &len) ||
            len < pqwire::kHeaderLen || len > pqwire::kHeaderLen + PIPEQ_ITEM_MAX) {
            Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no welcome on %s within %d ms", priv_.c_str(),
                kConnectBudgetMs);
            return false;
        }
        need_ = kHead + static_cast<size_t>(len);
        return true;
    }
    pqwire::Header h;
    if (!pqwire::Decode(in_ + kHead, need_ - kHead, &h) || h.kind != pqwire::kWelcome) {
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no welcome on %s within %d ms", priv_.c_str(),
            kConnectBudgetMs);
        return false;
    }
    phase_ = Phase::kDone;
    return true;
}

Dial::Result Dial::Step(int *wait_ms) {
    *wait_ms = 0;
    // Each pass reads what one part (a head, then its message) still lacks
    // and handles it once it is whole.
    while (phase_ == Phase::kAnswer || phase_ == Phase::kWelcome) {
        if (!ReadSome(phase_ == Phase::kAnswer ? "rendezvous" : "channel")) {
            if (phase_ == Phase::kFailed) return Fail();
            break;
        }
        if (!(phase_ == Phase::kAnswer ? OnAnswer() : OnWelcome())) return Fail();
    }
    if (phase_ == Phase::kFailed) return Result::kFailed;
    if (phase_ == Phase::kDone) return Result::kDone;
    *wait_ms = RemainingMs(deadline_);
    if (*wait_ms > 0) return Result::kPending;
    if (phase_ == Phase::kAnswer)
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no answer from the service on %s", addr_.c_str());
    else
        Log(KDLT_LEVEL_WARN, kFunc, __LINE__, "no welcome on %s within %d ms", priv_.c_str(),
            kConnectBudgetMs);
    return Fail();
}

std::unique_ptr<ClientChannel> Dial::TakeChannel() {
    if (phase_ != Phase::kDone) return nullptr;
    std::unique_ptr<ClientChannel> c(new ClientChannel(sock_, epfd_, evfd_));
    sock_ = epfd_ = evfd_ = -1;
    c->Open();
    return c;
}

} // namespace pipeq
