// The client's side of the queue: the handshake that gets a channel from the
// service's rendezvous, the checks that the service is who it claims to be,
// and the client's receive step and release (docs/transport.md).
#include <errno.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kdlt.h"
#include "pipeq_queue.h"

namespace pipeq {
namespace {

// Whole budget of PipeQ_Connect, from the first hello to the welcome.
constexpr int kConnectBudgetMs = 500;
// Longest wait of a releasing client for the service to close the channel
// in answer to its bye.
constexpr int kByeWaitMs = 200;
// Bound of the work of one receive call.
constexpr int kMaxTurns = 64;

// The trust rule: a socket file (never a link or anything else) owned by
// root or by this process's effective user. *missing tells the caller that
// nothing is there at all.
bool Trusted(const char *func, const char *what, const std::string &path, bool *missing) {
    struct stat st;
    *missing = false;
    if (lstat(path.c_str(), &st) != 0) {
        *missing = errno == ENOENT;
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

// Whether anything accepts connections on the socket file: connect(2) fails
// at once when nothing listens, where nanomsg would keep retrying.
bool Listening(const char *func, const std::string &path) {
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    if (!ok)
        Log(KDLT_LEVEL_WARN, func, __LINE__, "nothing listens on %s: %s", path.c_str(),
            strerror(errno));
    close(fd);
    return ok;
}

int NewSocket(const char *func, int protocol) {
    const int s = nn_socket(AF_SP, protocol);
    if (s < 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "socket: %s", nn_strerror(nn_errno()));
        return -1;
    }
    // A broken connection is never made again behind the transport's back.
    SetIntOption(s, NN_RECONNECT_IVL, kNoReconnectMs);
    return s;
}

bool SendWithin(int sock, Clock::time_point deadline, uint8_t kind) {
    const int ms = RemainingMs(deadline);
    if (ms == 0 || !SetIntOption(sock, NN_SNDTIMEO, ms)) return false;
    return SendMessage(sock, kind, 0, nullptr, 0, 0) >= 0;
}

// Waits for one message of kind want; its body goes to *body.
bool WaitFor(int sock, Clock::time_point deadline, uint8_t want, std::string *body) {
    const int ms = RemainingMs(deadline);
    if (ms == 0 || !SetIntOption(sock, NN_RCVTIMEO, ms)) return false;
    void *msg = nullptr;
    const int got = nn_recv(sock, &msg, NN_MSG, 0);
    if (got < 0) return false;
    pqwire::Header h;
    const bool ok = pqwire::Decode(msg, static_cast<size_t>(got), &h) && h.kind == want;
    if (ok && body)
        body->assign(static_cast<const char *>(msg) + pqwire::kHeaderLen,
                     static_cast<size_t>(got) - pqwire::kHeaderLen);
    nn_freemsg(msg);
    return ok;
}

// Asks the rendezvous at addr for a channel; *priv receives its address.
bool AskRendezvous(const char *func, const char *addr, Clock::time_point deadline,
                   std::string *priv) {
    const int req = NewSocket(func, NN_REQ);
    if (req < 0) return false;
    std::string answer;
    const bool answered = nn_connect(req, addr) >= 0 && SendWithin(req, deadline, pqwire::kHello) &&
                          WaitFor(req, deadline, pqwire::kAddress, &answer);
    nn_close(req);
    if (!answered) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "no answer from the service on %s", addr);
        return false;
    }
    if (answer.empty()) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "the service on %s refused a channel", addr);
        return false;
    }
    if (!pqwire::ChannelAddressValid(addr, answer.data(), answer.size())) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__,
            "refused: the service on %s named a channel address not of the form "
            "%s.<pid>.<peer>.<nonce>",
            addr, addr);
        return false;
    }
    *priv = answer;
    return true;
}

} // namespace

int ConnectClient(PipeQ **q, const char *addr, int *fd) {
    static const char *const func = "PipeQ_Connect";
    if (strncmp(addr, "ipc://", 6) != 0) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "refused: %s is not an ipc:// endpoint", addr);
        return 0;
    }
    // Nothing listening is found out at once, without a timed wait.
    bool missing = false;
    const std::string path = addr + 6;
    if (!Trusted(func, "endpoint", path, &missing) || !Listening(func, path)) return 0;

    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectBudgetMs);
    std::string priv;
    if (!AskRendezvous(func, addr, deadline, &priv)) return 0;
    if (!Trusted(func, "channel", priv.substr(6), &missing)) return 0;

    const int sock = NewSocket(func, NN_PAIR);
    if (sock < 0) return 0;
    auto c = std::make_shared<Channel>(sock, false);
    if (nn_connect(sock, priv.c_str()) < 0 || !SendWithin(sock, deadline, pqwire::kHello) ||
        !WaitFor(sock, deadline, pqwire::kWelcome, nullptr)) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "no welcome on %s within %d ms", priv.c_str(),
            kConnectBudgetMs);
        return 0;
    }
    if (c->rcvfd() < 0 || !c->CheckLink(func) || !c->Open()) return 0;

    std::unique_ptr<PipeQ> queue(new PipeQ);
    queue->chan = std::move(c);
    *fd = queue->chan->rcvfd();
    *q = queue.release();
    return 1;
}

int RecvClient(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    Channel &c = *q.chan;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        switch (c.Take("PipeQ_RecvItem", buf, size, len, &q.lost)) {
        case Took::kNothing:
        case Took::kBye: return 0;
        case Took::kItem:
            if (peer) *peer = 0;
            return 1;
        default: break;
        }
    }
    return 0;
}

void ReleaseClient(PipeQ &q) {
    // Closing a socket drops what it has not written yet, so a client says
    // bye and waits for the service to close the channel: the bye comes last
    // on the stream, so everything before it has arrived.
    Channel &c = *q.chan;
    if (c.Send("PipeQ_Del", pqwire::kBye, nullptr, 0, true)) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kByeWaitMs);
        while (nn_get_statistic(c.sock(), NN_STAT_CURRENT_CONNECTIONS) != 0 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace pipeq
