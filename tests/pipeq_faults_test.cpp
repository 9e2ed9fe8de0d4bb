// The message queue under faults and attack, with separate processes in the
// sandbox: a killed service and a later binder of its channel's address, a
// stopped service with several sending threads, messages that must be
// dropped, a flood of hellos, services and channel addresses that must not
// be trusted, and the rule for sequence numbers.
#include <dirent.h>
#include <errno.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kbt.h"
#include "kbt_test.h"
#include "pipeq.h"
#include "posix/pipeq_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kAddr = "ipc:///tmp/kbt_ipc";
constexpr const char *kPath = "/tmp/kbt_ipc";
constexpr const char *kRoleVar = "PIPEQ_FAULTS_ROLE";
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// A send's bounded wait (docs/transport.md, "Timeouts").
constexpr long kSendWaitMs = 300;

long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The default bound is only reached when the condition never comes: a child
// process started under an emulator on a loaded machine may take seconds.
bool Eventually(const std::function<bool()> &pred, int timeout_ms = 30000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool IsSocketFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The entries under /tmp whose names begin with kbt_ipc.<pid>. (channel
// files, and the service's private directory).
std::vector<std::string> FilesOf(int pid) {
    const std::string prefix = "kbt_ipc." + std::to_string(pid) + ".";
    std::vector<std::string> out;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back("/tmp/" + std::string(e->d_name));
        closedir(d);
    }
    return out;
}

// The channel socket files of the service with this process id.
std::vector<std::string> ChannelFiles(int pid) {
    std::vector<std::string> out;
    for (const std::string &path : FilesOf(pid)) {
        const std::string addr = "ipc://" + path;
        if (pqwire::ChannelAddressValid(kAddr, addr.data(), addr.size())) out.push_back(path);
    }
    return out;
}

// ---- The wire form ----

std::string Msg(uint8_t kind, uint32_t seq, const std::string &body = "") {
    uint8_t h[pqwire::kHeaderLen];
    pqwire::Encode(h, kind, seq);
    return std::string(reinterpret_cast<char *>(h), sizeof h) + body;
}

int RawSocket(int protocol, int timeout_ms = 3000) {
    const int s = nn_socket(AF_SP, protocol);
    nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
    nn_setsockopt(s, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
    return s;
}

bool RawSend(int sock, const std::string &m) {
    return nn_send(sock, m.data(), m.size(), 0) == static_cast<int>(m.size());
}

std::optional<std::string> RawRecv(int sock) {
    char buf[16384];
    const int n = nn_recv(sock, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
}

struct Client {
    PipeQ *q = nullptr;
    int fd = -1;
    bool Connect() { return PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) != 0; }
    ~Client() {
        if (q) PipeQ_Del(&q);
    }
};

bool SendItem(PipeQ *q, const std::string &s, uint32_t peer = 0) {
    return PipeQ_SendItem(q, s.data(), static_cast<uint32_t>(s.size()), peer) != 0;
}

uint32_t Lost(PipeQ *q) {
    uint32_t n = ~0u;
    EXPECT_NE(PipeQ_GetItemPathLose(q, &n), 0);
    return n;
}

// A listening queue served by a thread of its own; keeps the items.
class Service {
public:
    Service() {
        if (PipeQ_Listen(&q_, kAddr, 0, &fd_, 0, 0) == 0) return;
        thread_ = std::thread([this] { Run(); });
    }
    ~Service() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (q_) PipeQ_Del(&q_);
    }
    bool listening() const { return q_ != nullptr; }
    PipeQ *q() const { return q_; }
    std::vector<std::pair<uint32_t, std::string>> Items() {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }

private:
    void Run() {
        std::vector<char> buf(PIPEQ_ITEM_MAX);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 20);
            uint32_t len = 0, peer = 0;
            while (PipeQ_RecvItem(q_, buf.data(), PIPEQ_ITEM_MAX, &len, &peer) != 0 && len > 0) {
                std::lock_guard<std::mutex> lock(mu_);
                items_.emplace_back(peer, std::string(buf.data(), len));
            }
        }
    }
    PipeQ *q_ = nullptr;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::pair<uint32_t, std::string>> items_;
};

// ---- Child processes ----

// "service": listens and takes every item until it is killed.
int RunService() {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, kAddr, 0, &fd, 0, 0) == 0) return 2;
    char buf[PIPEQ_ITEM_MAX];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        uint32_t len = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0 && len > 0) {
        }
    }
}

// "client": connects, says "hi", waits for "quit".
int RunClient() {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) == 0) return 2;
    if (!SendItem(q, "hi")) return 3;
    char buf[64];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        uint32_t len = 0;
        if (PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0 &&
            std::string(buf, len) == "quit") {
            PipeQ_Del(&q);
            return 0;
        }
    }
    return 4;
}

// "connect:<path>": exits 0 when connect(2) to the socket file is refused
// for lack of permission, 1 when it succeeds.
int RunConnectProbe(const std::string &path) {
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return rc != 0 && errno == EACCES ? 0 : 1;
}

// "flood:<ms>": 8 threads ask the rendezvous for channels as fast as they
// can and never use them, for at least ms and until /tmp/flood.stop exists
// (at most a minute); writes "<answered> <refused>" to /tmp/flood.out.
int RunFlood(int ms) {
    std::atomic<long> answered{0}, refused{0};
    // Set by the first answer of any thread (the sum of the two counts can
    // pass 1 between two threads' looks at it).
    std::atomic<bool> started{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    auto going = [&] {
        const long ran = MsSince(start);
        return ran < ms || (ran < 60000 && access("/tmp/flood.stop", F_OK) != 0);
    };
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (going()) {
                const int req = RawSocket(NN_REQ, 200);
                if (nn_connect(req, kAddr) >= 0 && RawSend(req, Msg(pqwire::kHello, 0))) {
                    auto answer = RawRecv(req);
                    if (answer && answer->size() == pqwire::kHeaderLen)
                        ++refused;
                    else if (answer)
                        ++answered;
                    if (answer && !started.exchange(true))
                        std::ofstream("/tmp/flood.started") << "1";
                }
                nn_close(req);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::ofstream("/tmp/flood.out") << answered.load() << " " << refused.load() << "\n";
    return 0;
}

const int kChildRole = [] {
    const char *role = getenv(kRoleVar);
    if (!role) return 0;
    const std::string r = role;
    if (r == "service") _exit(RunService());
    if (r == "client") _exit(RunClient());
    if (r.rfind("connect:", 0) == 0) _exit(RunConnectProbe(r.substr(8)));
    if (r.rfind("flood:", 0) == 0) _exit(RunFlood(std::atoi(r.c_str() + 6)));
    _exit(1);
}();

pid_t Spawn(const std::string &role) { return kbttest::SpawnSelf(kRoleVar, role); }
using kbttest::WaitExit;

// Starts this program in a role under another user (setpriv).
pid_t SpawnAs(uid_t uid, const std::string &role) {
    return kbttest::SpawnSelfAs(uid, kRoleVar, role);
}

// Whether this test may run processes as other users: root, with those
// users mapped (not so in a user namespace of an unprivileged caller).
bool CanDropPrivileges() {
    return geteuid() == 0 &&
           system("setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null") == 0 &&
           system("setpriv --reuid=65533 --regid=65533 --clear-groups true 2>/dev/null") == 0;
}

#define REQUIRE_OTHER_USERS()                                                                      \
    do {                                                                                           \
        if (!CanDropPrivileges())                                                                  \
            GTEST_SKIP() << "needs root with uids 65533 and 65534 mapped (setpriv); not the case " \
                            "here, so processes of other users cannot be started";                 \
    } while (0)

bool AnyRecordContains(const kbttest::LogCapture &logs, const std::string &part) {
    for (const auto &t : logs.texts())
        if (t.find(part) != std::string::npos) return true;
    return false;
}

// ---- A killed service ----

TEST(PipeQFaults, KilledServiceChannelNeverReattachesToALaterBinderOfItsAddress) {
    KBT_REQUIRE_SANDBOX();
    const pid_t child = Spawn("service");
    ASSERT_GT(child, 0);
    Client c;
    ASSERT_TRUE(Eventually([&] { return c.Connect(); }));
    ASSERT_TRUE(SendItem(c.q, "before"));
    // An attempt that gave up while the service started may have left a
    // channel waiting for its hello; the service drops it soon.
    std::vector<std::string> files;
    ASSERT_TRUE(Eventually([&] {
        files = ChannelFiles(child);
        return files.size() == 1;
    }));
    EXPECT_NE(PipeQ_IsConnected(c.q), 0);

    kill(child, SIGKILL);
    EXPECT_EQ(WaitExit(child), 128 + SIGKILL);
    const auto killed = Clock::now();
    ASSERT_TRUE(Eventually([&] { return PipeQ_IsConnected(c.q) == 0; }, 3000));
    RecordProperty("loss_seen_ms", static_cast<int>(MsSince(killed)));

    // Someone binds the dead channel's address (nanomsg takes the file over)
    // and sends forged items. nanomsg can connect once more right after a
    // break, before it waits its interval, so a binder that is quick enough
    // (seen on a loaded machine) gets the old client's socket back: what
    // must hold is that nothing crosses that connection either way.
    const int binder = RawSocket(NN_PAIR, 50);
    ASSERT_GE(nn_bind(binder, ("ipc://" + files[0]).c_str()), 0);
    int sends_ok = 0;
    bool reached = false;
    std::vector<char> buf(64, 0x5a);
    uint32_t len = 0;
    EXPECT_FALSE(Eventually(
        [&] {
            if (SendItem(c.q, "after")) ++sends_ok;
            RawSend(binder, Msg(pqwire::kData, 2, "forged"));
            if (nn_get_statistic(binder, NN_STAT_ACCEPTED_CONNECTIONS) > 0) reached = true;
            return PipeQ_RecvItem(c.q, buf.data(), 64, &len, nullptr) != 0;
        },
        1500))
        << "an item of the new binder was delivered";
    RecordProperty("binder_reached", reached ? 1 : 0);
    EXPECT_EQ(sends_ok, 0);
    EXPECT_EQ(PipeQ_IsConnected(c.q), 0);
    EXPECT_FALSE(RawRecv(binder));
    nn_close(binder);
}

// A service that starts again with the same process id (as pid 1 of a
// container does) and the same peer words still names its channels anew.
TEST(PipeQFaults, ChannelNamesAreNeverReusedByAServiceThatStartsAgain) {
    KBT_REQUIRE_SANDBOX();
    std::vector<std::string> names;
    for (int round = 0; round < 3; ++round) {
        Service svc;
        ASSERT_TRUE(svc.listening());
        const int req = RawSocket(NN_REQ);
        ASSERT_GE(nn_connect(req, kAddr), 0);
        ASSERT_TRUE(RawSend(req, Msg(pqwire::kHello, 0)));
        auto answer = RawRecv(req);
        nn_close(req);
        ASSERT_TRUE(answer);
        const std::string addr = answer->substr(pqwire::kHeaderLen);
        EXPECT_TRUE(pqwire::ChannelAddressValid(kAddr, addr.data(), addr.size())) << addr;
        const std::string peer1 = std::string(kAddr) + "." + std::to_string(getpid()) + ".1.";
        EXPECT_EQ(addr.compare(0, peer1.size(), peer1), 0) << "the first peer word again: " << addr;
        names.push_back(addr);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// ---- Nothing listening ----

TEST(PipeQFaults, ConnectFailsAtOnceWhenNothingListens) {
    KBT_REQUIRE_SANDBOX();
    struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"no socket file", [] { unlink(kPath); }},
        {"the socket file of a service that died",
         [] {
             unlink(kPath);
             sockaddr_un sa;
             memset(&sa, 0, sizeof sa);
             sa.sun_family = AF_UNIX;
             strcpy(sa.sun_path, kPath);
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
             close(fd);
         }},
        {"a plain file",
         [] {
             unlink(kPath);
             std::ofstream(kPath) << "x";
         }},
    };
    for (const auto &k : cases) {
        k.make();
        PipeQ *q = nullptr;
        int fd = -1;
        const auto start = Clock::now();
        EXPECT_EQ(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0) << k.what;
        const long ms = MsSince(start);
        // Well under the connect budget (500 ms): no timed wait at all.
        EXPECT_LT(ms, 200) << k.what;
        RecordProperty(std::string("connect_ms_") + std::to_string(&k - cases),
                       static_cast<int>(ms));
        EXPECT_EQ(q, nullptr);
    }
    unlink(kPath);
}

// ---- A stopped service ----

TEST(PipeQFaults, StalledServiceMakesLaterSendsOfEveryThreadFailAtOnceUntilItReads) {
    KBT_REQUIRE_SANDBOX();
    const pid_t child = Spawn("service");
    ASSERT_GT(child, 0);
    Client c;
    ASSERT_TRUE(Eventually([&] { return c.Connect(); }));
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);

    const std::string item(PIPEQ_ITEM_MAX, 'x');
    long first_fail_ms = 0;
    int queued = 0;
    for (; queued < 100000; ++queued) {
        const auto start = Clock::now();
        if (!SendItem(c.q, item)) {
            first_fail_ms = MsSince(start);
            break;
        }
    }
    ASSERT_LT(queued, 100000) << "the stopped service's queue never filled";
    EXPECT_GE(first_fail_ms, kSendWaitMs - 100) << "the first send waited for room";

    // Every later send on every thread fails without the wait; the link is
    // stalled, not lost.
    constexpr int kThreads = 8, kSends = 25;
    std::vector<long> longest(kThreads, 0);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSends; ++i) {
                const auto start = Clock::now();
                if (SendItem(c.q, item)) ++succeeded;
                longest[t] = std::max(longest[t], MsSince(start));
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const long worst = *std::max_element(longest.begin(), longest.end());
    EXPECT_EQ(succeeded.load(), 0);
    EXPECT_LT(worst, kSendWaitMs - 100) << "a send waited again after the link stalled";
    RecordProperty("longest_stalled_send_ms", static_cast<int>(worst));
    EXPECT_NE(PipeQ_IsConnected(c.q), 0) << "a stalled service is not a lost one";

    ASSERT_EQ(kill(child, SIGCONT), 0);
    EXPECT_TRUE(Eventually([&] { return SendItem(c.q, "again"); }, 10000));
    EXPECT_NE(PipeQ_IsConnected(c.q), 0);
    kill(child, SIGKILL);
    WaitExit(child);
}

// ---- Messages that are dropped ----

// A service speaking the wire form, with one client connected to it.
struct RawService {
    int rep = -1, pair = -1;
    std::string chan = std::string(kAddr) + "." + std::to_string(getpid()) + ".1.0123456789abcdef";
    Client c;
    bool Start() {
        rep = RawSocket(NN_REP);
        if (nn_bind(rep, kAddr) < 0) return false;
        auto connected = std::async(std::launch::async, [&] { return c.Connect(); });
        bool ok = RawRecv(rep) == Msg(pqwire::kHello, 0);
        pair = RawSocket(NN_PAIR);
        ok = ok && nn_bind(pair, chan.c_str()) >= 0 &&
             RawSend(rep, Msg(pqwire::kAddress, 0, chan)) &&
             RawRecv(pair) == Msg(pqwire::kHello, 0) && RawSend(pair, Msg(pqwire::kWelcome, 0));
        return connected.get() && ok;
    }
    ~RawService() {
        if (pair >= 0) nn_close(pair);
        if (rep >= 0) nn_close(rep);
    }
};

constexpr uint32_t kBuf = 64;
constexpr char kUntouched = 0x5a;

// Receives with a buffer full of kUntouched; every call that takes nothing
// must leave it so, and a taken item only fills its own length.
std::optional<std::string> RecvChecked(PipeQ *q, int fd, const std::string &what) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        std::vector<char> buf(kBuf, kUntouched);
        uint32_t len = 0;
        const int got = PipeQ_RecvItem(q, buf.data(), kBuf, &len, nullptr);
        const size_t from = got != 0 ? len : 0;
        for (size_t i = from; i < kBuf; ++i) {
            if (buf[i] != kUntouched) {
                ADD_FAILURE() << what << ": byte " << i << " of the buffer was written";
                return std::nullopt;
            }
        }
        if (got != 0 && len > 0) return std::string(buf.data(), len);
        if (Clock::now() >= deadline) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
    }
}

TEST(PipeQFaults, DroppedMessagesOfEveryKindAndSizeNeverTouchTheCallersBuffer) {
    KBT_REQUIRE_SANDBOX();
    RawService s;
    ASSERT_TRUE(s.Start());
    const std::string stale(1, '\xee');
    auto fill = [](size_t n) { return std::string(n, '\xee'); };
    uint32_t seq = 1; // the next number the client expects
    struct Case {
        std::string what;
        std::string message;
        bool takes_number; // a data item in order: it uses up its number
    };
    std::vector<Case> cases;
    for (size_t n = 1; n < pqwire::kHeaderLen; ++n)
        cases.push_back({"shorter than a header: " + std::to_string(n), fill(n), false});
    for (size_t body : {0, 16, 64, 4096}) {
        std::string bad_magic = Msg(pqwire::kData, 0, fill(body));
        bad_magic[0] = 'X';
        std::string bad_version = Msg(pqwire::kData, 0, fill(body));
        bad_version[2] = 2;
        cases.push_back({"bad magic, body " + std::to_string(body), bad_magic, false});
        cases.push_back({"bad version, body " + std::to_string(body), bad_version, false});
    }
    for (size_t body : {size_t(kBuf + 1), size_t(100), size_t(PIPEQ_ITEM_MAX), size_t(8192)})
        cases.push_back({"item longer than the buffer: " + std::to_string(body),
                         Msg(pqwire::kData, 0, fill(body)), true});
    cases.push_back({"empty data item", Msg(pqwire::kData, 0), true});
    for (uint8_t kind : {0, 6, 9, 255})
        for (size_t body : {0, 16, 4096})
            cases.push_back(
                {"unknown kind " + std::to_string(kind) + ", body " + std::to_string(body),
                 Msg(kind, 0, fill(body)), false});
    for (uint8_t kind : {pqwire::kHello, pqwire::kAddress, pqwire::kWelcome})
        for (size_t body : {16, 4096})
            cases.push_back(
                {"control kind " + std::to_string(kind) + " with a body of " + std::to_string(body),
                 Msg(kind, 0, fill(body)), false});

    uint32_t expect_lost = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string m = cases[i].message;
        if (cases[i].takes_number) {
            m = Msg(pqwire::kData, seq++, m.substr(pqwire::kHeaderLen));
            ++expect_lost;
        } else if (m.size() < pqwire::kHeaderLen || m[0] != 'P' || m[2] != 1) {
            ++expect_lost;
        }
        ASSERT_TRUE(RawSend(s.pair, m)) << cases[i].what;
        const std::string marker = "m" + std::to_string(i);
        ASSERT_TRUE(RawSend(s.pair, Msg(pqwire::kData, seq++, marker)));
        EXPECT_EQ(RecvChecked(s.c.q, s.c.fd, cases[i].what), marker) << cases[i].what;
        EXPECT_EQ(Lost(s.c.q), expect_lost) << cases[i].what;
    }
    // Numbers out of the rule: a replay and a jump too far ahead.
    ASSERT_TRUE(RawSend(s.pair, Msg(pqwire::kData, seq - 1, fill(16))));
    ASSERT_TRUE(RawSend(s.pair, Msg(pqwire::kData, seq + 0x80000000u, fill(16))));
    ASSERT_TRUE(RawSend(s.pair, Msg(pqwire::kData, seq++, "end")));
    EXPECT_EQ(RecvChecked(s.c.q, s.c.fd, "replay and jump"), "end");
    EXPECT_EQ(Lost(s.c.q), expect_lost + 2);

    // A bye with a body ends the channel; its body goes nowhere.
    ASSERT_TRUE(RawSend(s.pair, Msg(pqwire::kBye, 0, fill(64))));
    EXPECT_TRUE(Eventually([&] {
        std::vector<char> buf(kBuf, kUntouched);
        uint32_t len = 0;
        EXPECT_EQ(PipeQ_RecvItem(s.c.q, buf.data(), kBuf, &len, nullptr), 0);
        EXPECT_EQ(buf, std::vector<char>(kBuf, kUntouched));
        return PipeQ_IsConnected(s.c.q) == 0;
    }));
    EXPECT_FALSE(SendItem(s.c.q, "after bye"));
}

// ---- Sequence numbers ----

TEST(PipeQFaults, SequenceNumbersFollowOneRuleForGapsJumpsReplaysAndWrapAround) {
    // The rule itself, wrap-around included.
    struct Step {
        uint32_t expect, seq;
        bool taken;
        uint32_t lost, expect_after;
    } steps[] = {
        {1, 1, true, 0, 2},
        {1, 4, true, 3, 5},
        {1, pqwire::kSeqWindow, true, pqwire::kSeqWindow - 1, pqwire::kSeqWindow + 1},
        {1, pqwire::kSeqWindow + 1, false, 1, 1},
        {1, 0x80000000u, false, 1, 1},
        {10, 9, false, 1, 10},
        {10, 1, false, 1, 10},
        {0xfffffffeu, 0xfffffffeu, true, 0, 0xffffffffu},
        {0xffffffffu, 0xffffffffu, true, 0, 0},
        {0, 0, true, 0, 1},
        {0xfffffffeu, 2, true, 4, 3},
        {2, 0xffffffffu, false, 1, 2},
    };
    for (const auto &s : steps) {
        uint32_t expect = s.expect, lost = 99;
        const bool taken = pqwire::CheckSeq(&expect, s.seq, &lost) == pqwire::SeqVerdict::kTake;
        EXPECT_EQ(taken, s.taken) << s.expect << " " << s.seq;
        EXPECT_EQ(lost, s.lost) << s.expect << " " << s.seq;
        EXPECT_EQ(expect, s.expect_after) << s.expect << " " << s.seq;
    }

    // Through the client: one jump of 2^31 - 1 costs one item, and the real
    // gaps after it still count.
    KBT_REQUIRE_SANDBOX();
    RawService r;
    ASSERT_TRUE(r.Start());
    struct Wire {
        uint32_t seq;
        const char *body;
        bool delivered;
        uint32_t lost;
    } wire[] = {
        {1, "one", true, 0},  {0x80000001u, "jump", false, 1}, {2, "two", true, 1},
        {5, "five", true, 3}, {4, "replay", false, 4},         {5, "again", false, 5},
        {6, "six", true, 5},  {7 + 100, "gap", true, 105},
    };
    for (const auto &w : wire) {
        ASSERT_TRUE(RawSend(r.pair, Msg(pqwire::kData, w.seq, w.body)));
        if (!w.delivered) continue;
        EXPECT_EQ(RecvChecked(r.c.q, r.c.fd, w.body), w.body);
        EXPECT_EQ(Lost(r.c.q), w.lost) << w.body;
    }
}

// ---- A flood of hellos ----

size_t OpenDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

TEST(PipeQFaults, HelloFloodFromOneProcessLeavesRoomForRealClients) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    unlink("/tmp/flood.started");
    unlink("/tmp/flood.stop");
    unlink("/tmp/flood.out");
    const pid_t flood = Spawn("flood:500");
    ASSERT_GT(flood, 0);
    ASSERT_TRUE(Eventually([] { return access("/tmp/flood.started", F_OK) == 0; }));

    constexpr int kClients = 20;
    int connected = 0;
    size_t most_fds = 0;
    long slowest = 0;
    for (int i = 0; i < kClients; ++i) {
        Client c;
        const auto start = Clock::now();
        if (c.Connect() && SendItem(c.q, "real " + std::to_string(i))) ++connected;
        slowest = std::max(slowest, MsSince(start));
        most_fds = std::max(most_fds, OpenDescriptors());
    }
    const int tried = kClients;
    const bool flood_went_on = kill(flood, 0) == 0 && access("/tmp/flood.out", F_OK) != 0;
    std::ofstream("/tmp/flood.stop") << "1";
    EXPECT_EQ(WaitExit(flood), 0);
    EXPECT_TRUE(flood_went_on) << "the flood ended before the real clients were done";
    long answered = 0, refused = 0;
    std::ifstream("/tmp/flood.out") >> answered >> refused;
    EXPECT_EQ(connected, tried) << "real clients were locked out";
    EXPECT_GT(refused, 0) << "the flood met no cap";
    EXPECT_LT(most_fds, 200u) << "the service's descriptors grew with the flood";
    EXPECT_TRUE(Eventually([&] { return svc.Items().size() == size_t(connected); }));
    RecordProperty("flood_answered", static_cast<int>(answered));
    RecordProperty("flood_refused", static_cast<int>(refused));
    RecordProperty("real_connected", connected);
    RecordProperty("slowest_real_connect_ms", static_cast<int>(slowest));
    RecordProperty("most_descriptors", static_cast<int>(most_fds));
    std::printf("flood: %ld answered, %ld refused; real clients %d of %d, slowest %ld ms; at most "
                "%zu descriptors\n",
                answered, refused, connected, tried, slowest, most_fds);
}

// ---- Trust ----

TEST(PipeQFaults, ServiceOfAnotherUserOnTheEndpointIsRefused) {
    KBT_REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    const pid_t impostor = SpawnAs(kNobody, "service");
    ASSERT_GT(impostor, 0);
    ASSERT_TRUE(Eventually([] { return IsSocketFile(kPath); }));
    kbttest::LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
    EXPECT_EQ(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    EXPECT_EQ(q, nullptr);
    EXPECT_TRUE(AnyRecordContains(logs, "belongs to uid 65534")) << "no record says why";
    // Through the library: a null handle, and the same record.
    logs.clear();
    SysCallback cb = kbttest::EmptyCallbacks();
    EXPECT_EQ(kbt_CreatHdl(1, &cb), nullptr);
    EXPECT_TRUE(AnyRecordContains(logs, "belongs to uid 65534"));
    kill(impostor, SIGKILL);
    WaitExit(impostor);
}

// The rendezvous answer names the channel; only addresses of the documented
// form under the endpoint, whose socket file is trusted, are used. Each bad
// answer has a live channel behind it that would welcome the client.
TEST(PipeQFaults, ClientUsesOnlyChannelAddressesOfTheDocumentedForm) {
    KBT_REQUIRE_SANDBOX();
    const std::string good =
        std::string(kAddr) + "." + std::to_string(getpid()) + ".7.0011223344556677";
    // A free TCP port on the loopback.
    int port = 0;
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        close(s);
    }
    struct Case {
        std::string what, answer, bind, link, refusal;
        bool other_owner;
    } cases[] = {
        {"tcp", "tcp://127.0.0.1:" + std::to_string(port), "", "", "not of the form", false},
        {"another path", "ipc:///tmp/other.1.1.0011223344556677", "", "", "not of the form", false},
        {"no nonce", std::string(kAddr) + ".1.1", "", "", "not of the form", false},
        {"short nonce", std::string(kAddr) + ".1.1.00112233", "", "", "not of the form", false},
        {"upper-case nonce", std::string(kAddr) + ".1.1.00112233445566AA", "", "",
         "not of the form", false},
        {"a path below", std::string(kAddr) + ".1.1.0011223344556677/x", "ipc:///tmp/below", "",
         "not of the form", false},
        {"a link to a socket", good, "ipc:///tmp/real_channel", "/tmp/real_channel",
         "is not a socket file", false},
        {"another user's socket file", good, "", "", "belongs to uid 65534", true},
    };
    const bool others = CanDropPrivileges();
    for (const auto &k : cases) {
        if (k.other_owner && !others) {
            std::printf("skipped \"%s\": files of other users cannot be made here\n",
                        k.what.c_str());
            continue;
        }
        const int rep = RawSocket(NN_REP);
        ASSERT_GE(nn_bind(rep, kAddr), 0);
        const int pair = RawSocket(NN_PAIR);
        const std::string bind = k.bind.empty() ? k.answer : k.bind;
        ASSERT_GE(nn_bind(pair, bind.c_str()), 0) << k.what;
        if (!k.link.empty()) {
            ASSERT_EQ(symlink(k.link.c_str(), good.substr(6).c_str()), 0) << k.what;
        }
        if (k.other_owner) {
            ASSERT_EQ(chown(good.substr(6).c_str(), kNobody, kNobody), 0);
        }
        kbttest::LogCapture logs;
        Client c;
        auto connected = std::async(std::launch::async, [&] { return c.Connect(); });
        EXPECT_EQ(RawRecv(rep), Msg(pqwire::kHello, 0)) << k.what;
        ASSERT_TRUE(RawSend(rep, Msg(pqwire::kAddress, 0, k.answer)));
        // Welcome the client if it comes to the channel; wait for its end.
        while (connected.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            char hello[64];
            if (nn_recv(pair, hello, sizeof hello, NN_DONTWAIT) >= 0)
                RawSend(pair, Msg(pqwire::kWelcome, 0));
        }
        EXPECT_FALSE(connected.get()) << k.what;
        EXPECT_TRUE(AnyRecordContains(logs, k.refusal)) << k.what;
        nn_close(pair);
        nn_close(rep);
        unlink(good.substr(6).c_str());
    }
}

TEST(PipeQFaults, ChannelSocketFilesAreReachableOnlyByTheUserThatAsked) {
    KBT_REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    // The service runs with no umask at all, so that only what the transport
    // sets decides who may connect: the endpoint is open to every user, a
    // channel only to the one that asked for it.
    const mode_t umask_before = umask(0);
    Service svc;
    umask(umask_before);
    ASSERT_TRUE(svc.listening());
    const pid_t child = SpawnAs(kNobody, "client");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(Eventually([&] { return svc.Items().size() == 1; })) << "the other user's client";
    const uint32_t peer = svc.Items()[0].first;
    const auto files = ChannelFiles(getpid());
    ASSERT_EQ(files.size(), 1u);
    struct stat st;
    ASSERT_EQ(lstat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A third user cannot even connect to it.
    const pid_t probe = SpawnAs(kOtherUser, "connect:" + files[0]);
    EXPECT_EQ(WaitExit(probe), 0) << "another user could connect to the channel";
    ASSERT_TRUE(SendItem(svc.q(), "quit", peer));
    EXPECT_EQ(WaitExit(child), 0);
}

} // namespace
