// The client's end of the queue against services in other processes that
// misbehave at the socket level: one whose listen backlog is full and that
// never accepts, one whose socket files pass the owner check but whose
// process is another user's, one that drops the client's connection and
// keeps listening on the channel's address, and more client queues in one
// process than a nanomsg socket table holds. The raw services here write
// nanomsg's framing and the transport header from their own literal bytes,
// as an independent peer written from docs/transport.md would.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "pipeq.h"

namespace {

using Clock = std::chrono::steady_clock;
using kbttest::WaitExit;
using kbttest::WaitFor;

constexpr const char *kAddr = "ipc:///tmp/kbt_ipc";
constexpr const char *kPath = "/tmp/kbt_ipc";
constexpr const char *kRoleVar = "PIPEQ_CLIENT_ROLE";
constexpr const char *kReady = "/tmp/raw.ready";
constexpr const char *kStop = "/tmp/raw.stop";
constexpr const char *kOut = "/tmp/raw.out";
constexpr const char *kGo = "/tmp/raw.go";
constexpr const char *kRest = "/tmp/raw.rest";
constexpr uid_t kNobody = 65534;
constexpr int kNoHangMs = 10000; // far above every bound of the transport

// ---- nanomsg's framing and the transport header, written out ----

const std::string kRepHead("\x00SP\x00\x00\x31\x00\x00", 8);
const std::string kPairHead("\x00SP\x00\x00\x10\x00\x00", 8);

// One message: type 1, its length as 64 bits big-endian, its bytes.
std::string Framed(const std::string &body) {
    std::string out(1, '\x01');
    for (int i = 7; i >= 0; --i)
        out += static_cast<char>((static_cast<uint64_t>(body.size()) >> (8 * i)) & 0xff);
    return out + body;
}

// The transport header: "PQ", version 1, the kind, seq 0.
std::string Control(uint8_t kind) {
    return std::string("PQ\x01", 3) + char(kind) + std::string(4, '\0');
}

bool ReadExact(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const std::string &s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads one frame after the 8-byte protocol header that comes first.
bool ReadFrame(int fd, std::string *body) {
    unsigned char head[9];
    if (!ReadExact(fd, head, sizeof head) || head[0] != 1) return false;
    uint64_t len = 0;
    for (int i = 1; i < 9; ++i)
        len = len << 8 | head[i];
    if (len > 65536) return false;
    body->resize(static_cast<size_t>(len));
    return ReadExact(fd, &(*body)[0], body->size());
}

int Bound(const std::string &path) {
    unlink(path.c_str());
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return -1;
    return fd;
}

void Touch(const char *path) { std::ofstream(path) << "1"; }

// Answers the rendezvous request of one accepted connection with address.
bool AnswerRendezvous(int conn, const std::string &address) {
    char req_head[8];
    std::string req;
    if (!WriteAll(conn, kRepHead) || !ReadExact(conn, req_head, sizeof req_head) ||
        !ReadFrame(conn, &req) || req.size() != 12 || req.compare(4, 8, Control(2)) != 0)
        return false;
    return WriteAll(conn, Framed(req.substr(0, 4) + Control(3) + address));
}

// Takes the client's hello on an accepted channel connection and welcomes
// it. The protocol header goes first, without waiting for the client's (a
// nanomsg socket sends messages only after the other side's header).
bool Welcome(int conn) {
    char head[8];
    std::string hello;
    return WriteAll(conn, kPairHead) && ReadExact(conn, head, sizeof head) &&
           std::string(head, 8) == kPairHead && ReadFrame(conn, &hello) && hello == Control(2) &&
           WriteAll(conn, Framed(Control(4)));
}

int AcceptWithin(int lfd, int ms) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ChannelAddress() {
    return std::string(kAddr) + "." + std::to_string(getpid()) + ".1.0123456789abcdef";
}

// ---- Child roles ----

// "noaccept": listens on the endpoint with the smallest backlog and never
// accepts, like a service that is stopped or hung.
int RunNoAccept() {
    const int lfd = Bound(kPath);
    if (lfd < 0 || listen(lfd, 0) != 0) return 2;
    Touch(kReady);
    for (;;)
        pause();
}

// "forged": binds the endpoint and a channel as root, so that both socket
// files belong to root, then becomes another user and listens on them: a
// process of that user serves sockets whose files pass the owner check.
int RunForged() {
    const std::string channel = ChannelAddress();
    const int lfd = Bound(kPath);
    const int cfd = Bound(channel.substr(6));
    if (lfd < 0 || cfd < 0 || chmod(kPath, 0777) != 0 || chmod(channel.c_str() + 6, 0777) != 0)
        return 2;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return 3;
    if (listen(lfd, 8) != 0 || listen(cfd, 8) != 0) return 4;
    Touch(kReady);
    for (;;) {
        const int conn = AcceptWithin(lfd, -1);
        if (conn < 0) continue;
        if (AnswerRendezvous(conn, channel)) {
            const int chan = AcceptWithin(cfd, 2000);
            if (chan >= 0 && Welcome(chan)) std::this_thread::sleep_for(std::chrono::seconds(2));
            if (chan >= 0) close(chan);
        }
        close(conn);
    }
}

// "stay": serves one client, drops its channel connection once its first
// item arrived and goes on listening on the channel's address; every later
// connection is accepted and read. At /tmp/raw.stop it writes "<later
// connections> <bytes they carried>" to /tmp/raw.out.
int RunStay() {
    const std::string channel = ChannelAddress();
    const int lfd = Bound(kPath);
    const int cfd = Bound(channel.substr(6));
    if (lfd < 0 || cfd < 0 || listen(lfd, 8) != 0 || listen(cfd, 8) != 0) return 2;
    Touch(kReady);
    // A connection that closes before its request (a client's probe that
    // something listens) is passed over.
    for (;;) {
        const int conn = AcceptWithin(lfd, kNoHangMs);
        if (conn < 0) return 3;
        const bool answered = AnswerRendezvous(conn, channel);
        close(conn);
        if (answered) break;
    }
    const int first = AcceptWithin(cfd, kNoHangMs);
    std::string item;
    if (first < 0 || !Welcome(first) || !ReadFrame(first, &item)) return 4;
    close(first);
    long later = 0, bytes = 0;
    std::vector<int> conns;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (access(kStop, F_OK) != 0 && Clock::now() < deadline) {
        const int c = AcceptWithin(cfd, 10);
        if (c >= 0) {
            ++later;
            conns.push_back(c);
            fcntl(c, F_SETFL, O_NONBLOCK);
        }
        char buf[4096];
        for (int fd : conns)
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                bytes += n;
    }
    std::ofstream(kOut) << later << " " << bytes << "\n";
    return 0;
}

// Accepts rendezvous connections until one carries a request, answers it
// with address and keeps the request's bytes (REQ's header and the message).
bool ServeRendezvous(int lfd, const std::string &address, std::string *request) {
    for (;;) {
        const int conn = AcceptWithin(lfd, kNoHangMs);
        if (conn < 0) return false;
        char head[8 + 9 + 12];
        const bool got = WriteAll(conn, kRepHead) && ReadExact(conn, head, sizeof head);
        if (got) {
            *request = std::string(head, sizeof head);
            const bool answered =
                WriteAll(conn, Framed(request->substr(17, 4) + Control(3) + address));
            close(conn);
            return answered;
        }
        close(conn);
    }
}

// Binds the endpoint and the channel address, says it is ready, answers one
// rendezvous with the channel's address (its request in *request) and
// accepts the client's channel connection: that connection, or the role's
// exit code, negated (-2 bind or listen, -3 rendezvous, -4 accept).
int AcceptOneClient(const std::string &channel, std::string *request) {
    const int lfd = Bound(kPath);
    const int cfd = Bound(channel.substr(6));
    if (lfd < 0 || cfd < 0 || listen(lfd, 8) != 0 || listen(cfd, 8) != 0) return -2;
    Touch(kReady);
    if (!ServeRendezvous(lfd, channel, request)) return -3;
    const int conn = AcceptWithin(cfd, kNoHangMs);
    return conn < 0 ? -4 : conn;
}

// Waits until the test creates path.
void WaitForFile(const char *path) {
    while (access(path, F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// "record": keeps the bytes the client sends on the rendezvous and the
// first ones on its channel in /tmp/raw.out, then welcomes it with an item
// in the same write ("after-welcome"). When the client's first item arrives
// it sends a message of another type byte than 1.
int RunRecord() {
    std::string request;
    const int conn = AcceptOneClient(ChannelAddress(), &request);
    if (conn < 0) return -conn;
    char first[8 + 9 + 8];
    if (!WriteAll(conn, kPairHead) || !ReadExact(conn, first, sizeof first)) return 4;
    std::ofstream(kOut, std::ios::binary) << request << std::string(first, sizeof first);
    std::string item;
    const std::string data = std::string("PQ\x01\x01\x01\x00\x00\x00", 8) + "after-welcome";
    if (!WriteAll(conn, Framed(Control(4)) + Framed(data)) || !ReadFrame(conn, &item)) return 5;
    std::string bad = Framed(data);
    bad[0] = 2;
    if (!WriteAll(conn, bad)) return 6;
    WaitForFile(kStop);
    return 0;
}

// "split": welcomes the client; once /tmp/raw.go exists, writes an item and
// the first half of a second one in one write, and the second half once
// /tmp/raw.rest exists.
int RunSplit() {
    std::string request;
    const int conn = AcceptOneClient(ChannelAddress(), &request);
    if (conn < 0) return -conn;
    if (!Welcome(conn)) return 4;
    const std::string head("PQ\x01\x01", 4);
    const std::string second = Framed(head + std::string("\x02\x00\x00\x00", 4) + "second");
    const size_t half = second.size() / 2;
    WaitForFile(kGo);
    if (!WriteAll(conn, Framed(head + std::string("\x01\x00\x00\x00", 4) + "first") +
                            second.substr(0, half)))
        return 5;
    WaitForFile(kRest);
    if (!WriteAll(conn, second.substr(half))) return 6;
    WaitForFile(kStop);
    return 0;
}

// "form:<address>": answers with that channel address, binds it, welcomes
// the client and stays until /tmp/raw.stop.
int RunForm(const std::string &channel) {
    std::string request;
    const int conn = AcceptOneClient(channel, &request);
    if (conn < 0) return -conn;
    if (!Welcome(conn)) return 4;
    WaitForFile(kStop);
    return 0;
}

// "racer": another user's process in a /tmp that everyone may write (no
// sticky bit). It listens on a socket file of its own and, as fast as it
// can, swaps that file with the endpoint's and with every channel's file
// (an atomic rename-exchange) and back, so that a client that looked at a
// file may connect to the racer's socket instead. It counts what reaches it
// beyond a bare connection: rendezvous requests and channel hellos, which
// it answers as a service would. At /tmp/raw.stop it writes "<swaps>
// <requests> <hellos>" to /tmp/raw.out.
int RunRacer() {
    const std::string own = "/tmp/racer.sock";
    const int lfd = Bound(own);
    if (lfd < 0 || listen(lfd, 64) != 0) return 2;
    Touch("/tmp/racer.ready");
    std::atomic<long> requests{0}, hellos{0};
    std::atomic<bool> stop{false};
    const std::string forged = std::string(kAddr) + ".1.1.0000000000000000";
    std::thread server([&] {
        while (!stop) {
            const int c = AcceptWithin(lfd, 20);
            if (c < 0) continue;
            timeval tv{0, 200000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            WriteAll(c, kRepHead);
            char head[8];
            std::string msg;
            if (ReadExact(c, head, sizeof head) && ReadFrame(c, &msg)) {
                if (std::string(head, 8) == kPairHead) {
                    ++hellos;
                    WriteAll(c, Framed(Control(4)));
                } else if (msg.size() >= 4) {
                    ++requests;
                    WriteAll(c, Framed(msg.substr(0, 4) + Control(3) + forged));
                }
            }
            close(c);
        }
    });
    long swaps = 0;
    while (access(kStop, F_OK) != 0) {
        std::vector<std::string> targets;
        if (DIR *d = opendir("/tmp")) {
            while (dirent *e = readdir(d))
                if (std::strncmp(e->d_name, "kbt_ipc", 7) == 0 &&
                    std::strstr(e->d_name, ".ready") == nullptr)
                    targets.push_back(std::string("/tmp/") + e->d_name);
            closedir(d);
        }
        // Each file flips between the real socket and the racer's many
        // times in a row, so a look and a connect a few microseconds apart
        // often find different ones.
        for (const auto &t : targets)
            for (int flip = 0; flip < 400; ++flip)
                if (syscall(SYS_renameat2, AT_FDCWD, own.c_str(), AT_FDCWD, t.c_str(),
                            RENAME_EXCHANGE) == 0)
                    ++swaps;
    }
    stop = true;
    server.join();
    std::ofstream(kOut) << swaps << " " << requests << " " << hellos << "\n";
    return 0;
}

// "echo:<addr>": a real listening queue on addr that sends every item back
// to the client it came from.
int RunEcho(const std::string &addr) {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, addr.c_str(), 0, &fd, 0, 0) == 0) return 2;
    Touch((addr.substr(6) + ".ready").c_str());
    char buf[PIPEQ_ITEM_MAX];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        uint32_t len = 0, peer = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, &peer) != 0 && len > 0)
            PipeQ_SendItem(q, buf, len, peer);
    }
}

const int kChildRole = [] {
    const char *role = std::getenv(kRoleVar);
    if (role == nullptr) return 0;
    const std::string r = role;
    if (r == "noaccept") _exit(RunNoAccept());
    if (r == "forged") _exit(RunForged());
    if (r == "stay") _exit(RunStay());
    if (r == "record") _exit(RunRecord());
    if (r == "split") _exit(RunSplit());
    if (r == "racer") _exit(RunRacer());
    if (r.rfind("form:", 0) == 0) _exit(RunForm(r.substr(5)));
    if (r.rfind("echo:", 0) == 0) _exit(RunEcho(r.substr(5)));
    _exit(127);
}();

// A child in a role, killed at the end of the test.
class Child {
public:
    explicit Child(const std::string &role, const std::string &ready = kReady) {
        unlink(ready.c_str());
        pid_ = kbttest::SpawnSelf(kRoleVar, role);
        struct stat st;
        ready_ = WaitFor([&] { return stat(ready.c_str(), &st) == 0; });
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitExit(pid_);
        }
    }
    bool ready() const { return ready_; }
    int Wait() {
        const int status = WaitExit(pid_);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

bool CanDropPrivileges() {
    return geteuid() == 0 &&
           std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0;
}

// Starts this program in a role under another user (setpriv).
pid_t SpawnAs(uid_t uid, const std::string &role) {
    return kbttest::SpawnSelfAs(uid, kRoleVar, role);
}

bool AnyRecordContains(const kbttest::LogCapture &logs, const std::string &part) {
    for (const auto &t : logs.texts())
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// The threads of this process.
size_t Threads() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Connects non-blocking sockets to the endpoint until its backlog is full.
std::vector<int> FillBacklog() {
    std::vector<int> fds;
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", kPath);
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// ---- A service that never accepts ----

// Connects to a service whose backlog is full fail as a busy service, each
// within its budget, however many there are; the stepped connect never
// waits in a step.
TEST(PipeQClient, ServiceThatNeverAcceptsMakesConnectsFailAndNoneHangs) {
    KBT_REQUIRE_SANDBOX();
    Child service("noaccept");
    ASSERT_TRUE(service.ready());
    const std::vector<int> held = FillBacklog();
    ASSERT_FALSE(held.empty());
    kbttest::LogCapture logs;
    std::atomic<int> connected{0}, done{0};
    std::thread t([&] {
        for (int i = 0; i < 40; ++i) {
            PipeQ *q = nullptr;
            int fd = -1;
            if (PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) != 0) {
                ++connected;
                PipeQ_Del(&q);
            }
            if (PipeQ_ConnectBegin(&q, kAddr, &fd) != 0) {
                ++connected;
                PipeQ_Del(&q);
            }
        }
        done = 1;
    });
    const bool returned = WaitFor([&] { return done.load() == 1; }, kNoHangMs);
    if (!returned) {
        ADD_FAILURE() << "a connect to a service that never accepts did not return";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    t.join();
    EXPECT_EQ(connected.load(), 0);
    EXPECT_TRUE(AnyRecordContains(logs, "is busy: its backlog is full"));
    for (int fd : held)
        close(fd);
}

// ---- Trust: the process behind the socket ----

// The endpoint's and the channel's socket files belong to root, but the
// process that listens on them is another user's (as after a swap of files
// between the client's check and its connect, in a /tmp without the sticky
// bit): the client refuses it on the connected socket's credentials.
TEST(PipeQClient, ServiceWhoseFilesPassTheOwnerCheckButWhoseProcessIsAnotherUsersIsRefused) {
    KBT_REQUIRE_SANDBOX();
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root with uid 65534 mapped (setpriv)";
    Child forged("forged");
    ASSERT_TRUE(forged.ready());
    struct stat st;
    ASSERT_EQ(lstat(kPath, &st), 0);
    ASSERT_EQ(st.st_uid, 0u);
    kbttest::LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
    EXPECT_EQ(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    if (q) PipeQ_Del(&q);
    EXPECT_TRUE(
        AnyRecordContains(logs, "refused: the endpoint /tmp/kbt_ipc is served by uid 65534"));
}

// A root client and a root service in a /tmp without the sticky bit, and
// another user who swaps socket files there all the time: whatever file the
// client looked at, it talks only to a process of root, so the racer never
// gets a request or a hello, and every queue that connects reaches the real
// service.
TEST(PipeQClient, TrustHoldsInATmpWithoutTheStickyBitAgainstAUserWhoSwapsFiles) {
    KBT_REQUIRE_SANDBOX();
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root with uid 65534 mapped (setpriv)";
    struct stat tmp;
    ASSERT_EQ(stat("/tmp", &tmp), 0);
    ASSERT_EQ(chmod("/tmp", 0777), 0);
    unlink(kStop);
    unlink(kOut);
    unlink("/tmp/racer.ready");
    {
        Child service(std::string("echo:") + kAddr, std::string(kPath) + ".ready");
        ASSERT_TRUE(service.ready());
        const pid_t racer = SpawnAs(kNobody, "racer");
        struct stat st;
        ASSERT_TRUE(WaitFor([&] { return stat("/tmp/racer.ready", &st) == 0; }));
        kbttest::LogCapture logs;
        int connected = 0, echoed = 0;
        // At least 1000 attempts, and on until 20 got through (most are
        // refused: the racer's file is in place half of the time).
        int attempts = 0;
        for (; attempts < 20000 && (attempts < 1000 || connected < 20); ++attempts) {
            PipeQ *q = nullptr;
            int fd = -1;
            if (PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) == 0) continue;
            ++connected;
            char buf[16];
            uint32_t len = 0;
            if (PipeQ_SendItem(q, "real?", 5, 0) != 0 &&
                WaitFor([&] { return PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0; },
                        2000))
                echoed += std::string(buf, len) == "real?";
            PipeQ_Del(&q);
        }
        Touch(kStop);
        EXPECT_EQ(WaitExit(racer), 0);
        long swaps = -1, requests = -1, hellos = -1;
        std::ifstream(kOut) >> swaps >> requests >> hellos;
        EXPECT_GT(swaps, 0);
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(hellos, 0);
        EXPECT_EQ(echoed, connected);
        EXPECT_GT(connected, 0);
        std::printf("%d of %d connects got through, %ld swaps; refusals recorded: %s\n", connected,
                    attempts, swaps,
                    AnyRecordContains(logs, "is served by uid 65534") ? "yes" : "no");
    }
    chmod("/tmp", tmp.st_mode & 07777);
}

// ---- A channel listener that stays ----

// The service drops the client's connection and keeps listening on the
// channel's address. The client learns the loss from its socket at once
// (its descriptor wakes, with no statistic and no timer), every later send
// fails, and no later connection of the address ever carries a byte of it.
TEST(PipeQClient, DroppedChannelIsLostAtOnceAndALaterConnectionOfItsAddressGetsNothing) {
    KBT_REQUIRE_SANDBOX();
    unlink(kStop);
    unlink(kOut);
    Child service("stay");
    ASSERT_TRUE(service.ready());
    PipeQ *q = nullptr;
    int fd = -1;
    ASSERT_NE(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    ASSERT_NE(PipeQ_SendItem(q, "first", 5, 0), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kNoHangMs), 1) << "the descriptor did not wake for the loss";
    char buf[64];
    uint32_t len = 0;
    EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr), 0);
    EXPECT_EQ(PipeQ_IsConnected(q), 0);
    int sent = 0;
    for (int i = 0; i < 200; ++i)
        sent += PipeQ_SendItem(q, "item", 4, 0);
    EXPECT_EQ(sent, 0);
    PipeQ_Del(&q);
    Touch(kStop);
    ASSERT_EQ(service.Wait(), 0);
    long later = -1, bytes = -1;
    std::ifstream(kOut) >> later >> bytes;
    EXPECT_EQ(later, 0);
    EXPECT_EQ(bytes, 0);
}

// ---- The bytes on the wire ----

// What a service sees of the client is the documented byte sequence: REQ's
// header and a 12-byte request (an id with the top bit set, a hello) on the
// rendezvous, PAIR's header and a hello on the channel. What follows the
// welcome in the same write is the channel's first item; a message of
// another type byte than 1 ends the channel.
TEST(PipeQClient, ClientSpeaksTheDocumentedBytesAndTakesWhatFollowsTheWelcome) {
    KBT_REQUIRE_SANDBOX();
    unlink(kStop);
    unlink(kOut);
    Child service("record");
    ASSERT_TRUE(service.ready());
    kbttest::LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
    ASSERT_NE(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    std::string seen;
    {
        std::ifstream in(kOut, std::ios::binary);
        seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(seen.size(), 29u + 25u);
    const std::string req_head("\x00SP\x00\x00\x30\x00\x00", 8);
    const std::string twelve("\x01\x00\x00\x00\x00\x00\x00\x00\x0c", 9);
    const std::string eight("\x01\x00\x00\x00\x00\x00\x00\x00\x08", 9);
    EXPECT_EQ(seen.substr(0, 8), req_head);
    EXPECT_EQ(seen.substr(8, 9), twelve);
    EXPECT_NE(static_cast<unsigned char>(seen[17]) & 0x80, 0);
    EXPECT_EQ(seen.substr(21, 8), Control(2));
    EXPECT_EQ(seen.substr(29, 8), kPairHead);
    EXPECT_EQ(seen.substr(37, 9), eight);
    EXPECT_EQ(seen.substr(46, 8), Control(2));

    char buf[64];
    uint32_t len = 0;
    ASSERT_TRUE(WaitFor([&] { return PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0; }));
    EXPECT_EQ(std::string(buf, len), "after-welcome");
    ASSERT_NE(PipeQ_SendItem(q, "next", 4, 0), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_TRUE(WaitFor([&] {
        poll(&p, 1, 100);
        PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr);
        return PipeQ_IsConnected(q) == 0;
    }));
    EXPECT_TRUE(AnyRecordContains(logs, "the service broke nanomsg's framing"));
    PipeQ_Del(&q);
    Touch(kStop);
    EXPECT_EQ(service.Wait(), 0);
}

// The descriptor reads as ready while a whole item waits, also when the
// socket is already empty, and not while only the start of one does: the
// client takes the item and then waits for the rest instead of spinning.
TEST(PipeQClient, OnlyWholeItemsMakeTheDescriptorReady) {
    KBT_REQUIRE_SANDBOX();
    unlink(kStop);
    unlink(kGo);
    unlink(kRest);
    Child service("split");
    ASSERT_TRUE(service.ready());
    PipeQ *q = nullptr;
    int fd = -1;
    ASSERT_NE(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    char buf[64];
    uint32_t len = 0;
    pollfd p{fd, POLLIN, 0};
    // The service writes on the test's word; the descriptor turns ready and
    // the item comes, after which neither a look nor the descriptor finds
    // anything more.
    auto release_and_take = [&](const char *go, const char *want) {
        Touch(go);
        ASSERT_EQ(poll(&p, 1, kNoHangMs), 1) << want;
        ASSERT_TRUE(WaitFor([&] { return PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0; }))
            << want;
        EXPECT_EQ(std::string(buf, len), want);
        EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr), 0) << want;
        EXPECT_EQ(poll(&p, 1, 0), 0) << want;
    };
    EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr), 0);
    // After "first", half of the second item came with it and waits in the
    // client: one look finds no whole item, and the descriptor is not ready.
    release_and_take(kGo, "first");
    release_and_take(kRest, "second");
    EXPECT_EQ(PipeQ_IsConnected(q), 1);
    PipeQ_Del(&q);
    Touch(kStop);
    EXPECT_EQ(service.Wait(), 0);
}

// The client checks the form of a channel address, not its numbers:
// leading zeros, a peer of 0 and numbers above 2^32 - 1 pass.
TEST(PipeQClient, ClientTakesEveryChannelAddressOfTheFormWithoutReadingItsNumbers) {
    KBT_REQUIRE_SANDBOX();
    for (const char *suffix : {".0007.0001.0011223344556677", ".7.0.0011223344556677",
                               ".9999999999.4294967296.ffffffffffffffff"}) {
        unlink(kStop);
        Child service(std::string("form:") + kAddr + suffix);
        ASSERT_TRUE(service.ready()) << suffix;
        PipeQ *q = nullptr;
        int fd = -1;
        EXPECT_NE(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0) << suffix;
        if (q) PipeQ_Del(&q);
        Touch(kStop);
        EXPECT_EQ(service.Wait(), 0) << suffix;
    }
}

// The service's rendezvous, spoken to byte by byte: a request of at most 55
// bytes with its id gets an answer; a longer one closes the connection; the
// first 4 bytes are the id whatever they hold, so a second id word in front
// of the hello gets a refusal; several requests on one connection get one
// answer each, each with a channel of its own.
TEST(PipeQClient, RendezvousAnswersEachRequestOfTheDocumentedSize) {
    KBT_REQUIRE_SANDBOX();
    Child service(std::string("echo:") + kAddr, std::string(kPath) + ".ready");
    ASSERT_TRUE(service.ready());
    const std::string req_head("\x00SP\x00\x00\x30\x00\x00", 8);
    const std::string id1("\x80\x00\x00\x01", 4), id2("\x80\x00\x00\x02", 4);
    const std::string hop("\x00\x00\x00\x07", 4);
    struct Case {
        std::string what, requests;
        std::vector<std::string> ids; // answered requests, in order
        std::vector<bool> granted;
    } cases[] = {
        {"55 bytes with the id", Framed(id1 + Control(2) + std::string(43, 'x')), {id1}, {true}},
        {"56 bytes with the id", Framed(id1 + Control(2) + std::string(44, 'x')), {}, {}},
        {"two id words", Framed(hop + id1 + Control(2)), {hop}, {false}},
        {"two requests",
         Framed(id1 + Control(2)) + Framed(id2 + Control(2)),
         {id1, id2},
         {true, true}},
    };
    for (const auto &k : cases) {
        sockaddr_un sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", kPath);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << k.what;
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_TRUE(WriteAll(fd, req_head + k.requests)) << k.what;
        char head[8];
        ASSERT_TRUE(ReadExact(fd, head, sizeof head)) << k.what;
        EXPECT_EQ(std::string(head, 8), kRepHead) << k.what;
        std::vector<std::string> addresses;
        for (size_t i = 0; i < k.ids.size(); ++i) {
            std::string answer;
            ASSERT_TRUE(ReadFrame(fd, &answer)) << k.what;
            ASSERT_GE(answer.size(), 12u) << k.what;
            EXPECT_EQ(answer.substr(0, 4), k.ids[i]) << k.what;
            EXPECT_EQ(answer.substr(4, 8), Control(3)) << k.what;
            const std::string address = answer.substr(12);
            EXPECT_EQ(!address.empty(), k.granted[i]) << k.what;
            if (!address.empty()) {
                EXPECT_EQ(address.rfind(std::string(kAddr) + ".", 0), 0u) << k.what;
                addresses.push_back(address);
            }
        }
        if (addresses.size() == 2) {
            EXPECT_NE(addresses[0], addresses[1]) << k.what;
        }
        if (k.ids.empty()) {
            // The end of the stream, or a reset since the request was not read.
            char c;
            const ssize_t n = read(fd, &c, 1);
            EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
                << k.what << ": not closed without an answer";
        }
        close(fd);
    }
}

// ---- Many queues in one process ----

// 600 client queues in one process, each with an item there and back: more
// than nanomsg's socket table would hold (512), and no thread besides the
// caller's. Two services share them,
// since a service's own nanomsg sockets are bounded the same way.
TEST(PipeQClient, SixHundredClientQueuesInOneProcessEachCarryAnItemBothWays) {
    KBT_REQUIRE_SANDBOX();
    const std::string addrs[2] = {"ipc:///tmp/kbt_ipc_a", "ipc:///tmp/kbt_ipc_b"};
    Child a("echo:" + addrs[0], "/tmp/kbt_ipc_a.ready");
    Child b("echo:" + addrs[1], "/tmp/kbt_ipc_b.ready");
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    const size_t threads_before = Threads();
    constexpr int kQueues = 600;
    std::vector<PipeQ *> qs(kQueues, nullptr);
    std::vector<int> fds(kQueues, -1);
    int connected = 0;
    for (int i = 0; i < kQueues; ++i)
        connected += PipeQ_Connect(&qs[i], addrs[i % 2].c_str(), 0, &fds[i], 0, 0) != 0;
    ASSERT_EQ(connected, kQueues);
    // No thread of a transport came with them (an emulator may run threads
    // of its own, so the count is compared with the one before).
    EXPECT_EQ(Threads(), threads_before);
    int echoed = 0;
    for (int i = 0; i < kQueues; ++i) {
        const std::string item = "q" + std::to_string(i);
        if (PipeQ_SendItem(qs[i], item.data(), static_cast<uint32_t>(item.size()), 0) == 0)
            continue;
        char buf[64];
        uint32_t len = 0;
        const bool got = WaitFor(
            [&] { return PipeQ_RecvItem(qs[i], buf, sizeof buf, &len, nullptr) != 0 && len > 0; });
        echoed += got && std::string(buf, len) == item;
    }
    EXPECT_EQ(echoed, kQueues);
    for (auto &q : qs)
        PipeQ_Del(&q);
}

} // namespace
