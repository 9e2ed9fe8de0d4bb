// The service's side of the queue against neighbours of other users, with
// separate processes in the sandbox: the caps per user, channel files that
// no other user can ever reach, an endpoint taken back from a user the
// service does not trust, and the removal of what dead services left.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "pipeq.h"
#include "posix/pipeq_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using kbttest::WaitExit;
using kbttest::WaitFor;

constexpr const char *kAddr = "ipc:///tmp/kbt_ipc";
constexpr const char *kPath = "/tmp/kbt_ipc";
constexpr const char *kRoleVar = "PIPEQ_SERVICE_ROLE";
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsSocketFile(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The entries under /tmp named kbt_ipc.<pid>.*: a service's channel files
// and its private directory.
std::vector<std::string> FilesOf(pid_t pid) {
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

// The channel files under /tmp that belong to uid.
size_t ChannelFilesOf(uid_t uid) {
    size_t n = 0;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d)) {
            const std::string path = std::string("/tmp/") + e->d_name;
            const std::string addr = "ipc://" + path;
            struct stat st;
            if (pqwire::ChannelAddressValid(kAddr, addr.data(), addr.size()) &&
                lstat(path.c_str(), &st) == 0 && st.st_uid == uid)
                ++n;
        }
        closedir(d);
    }
    return n;
}

std::string Msg(uint8_t kind) {
    uint8_t h[pqwire::kHeaderLen];
    pqwire::Encode(h, kind, 0);
    return std::string(reinterpret_cast<char *>(h), sizeof h);
}

// A socket file at path that nothing accepts on any more.
bool MakeDeadSocket(const std::string &path) {
    sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok =
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 1) == 0;
    close(fd);
    return ok;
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
    bool Has(const std::string &item) {
        for (const auto &i : Items())
            if (i.second == item) return true;
        return false;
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

// "service": listens and serves until it is killed.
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

// "refused:<text>": tries to listen; exits 0 when that fails with a record
// that holds text, 1 when it listens, 3 when no record says why.
int RunRefused(const std::string &text) {
    kbttest::LogCapture logs;
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, kAddr, 0, &fd, 0, 0) != 0) return 1;
    for (const auto &t : logs.texts())
        if (t.find(text) != std::string::npos) return 0;
    for (const auto &t : logs.texts())
        std::fprintf(stderr, "record: %s\n", t.c_str());
    return 3;
}

// "client:<tag>": connects, sends <tag> and waits until it is killed.
int RunClient(const std::string &tag) {
    PipeQ *q = nullptr;
    int fd = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) == 0)
        if (Clock::now() > deadline) return 2;
    if (!SendItem(q, tag)) return 3;
    for (;;)
        pause();
}

// "flood:<tag>": 8 threads ask the rendezvous for channels as fast as they
// can and never use them, until /tmp/flood.stop exists (at most a minute);
// writes "<answered> <refused>" to /tmp/flood.<tag>.out at the end.
int RunFlood(const std::string &tag) {
    std::atomic<long> answered{0}, refused{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    auto going = [&] {
        return Clock::now() - start < std::chrono::seconds(60) &&
               access("/tmp/flood.stop", F_OK) != 0;
    };
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (going()) {
                const int req = nn_socket(AF_SP, NN_REQ);
                const int ms = 200;
                nn_setsockopt(req, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms);
                nn_setsockopt(req, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms);
                const std::string hello = Msg(pqwire::kHello);
                char buf[256];
                if (nn_connect(req, kAddr) >= 0 &&
                    nn_send(req, hello.data(), hello.size(), 0) == static_cast<int>(hello.size())) {
                    const int n = nn_recv(req, buf, sizeof buf, 0);
                    if (n == static_cast<int>(pqwire::kHeaderLen))
                        ++refused;
                    else if (n > 0)
                        ++answered;
                }
                nn_close(req);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    std::ofstream("/tmp/flood." + tag + ".out") << answered.load() << " " << refused.load() << "\n";
    return 0;
}

// "racer": watches /tmp and connects to every entry named kbt_ipc.* the
// moment it appears or changes, until /tmp/racer.stop exists (at most a
// minute); writes /tmp/racer.ready once it watches, and "<connected>
// <tried>" to /tmp/racer.out at the end.
int RunRacer() {
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, "/tmp", IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) return 2;
    std::ofstream("/tmp/racer.ready") << "1";
    long connected = 0, tried = 0;
    const auto start = Clock::now();
    alignas(inotify_event) char buf[16384];
    while (Clock::now() - start < std::chrono::seconds(60) &&
           access("/tmp/racer.stop", F_OK) != 0) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->len == 0 || strncmp(ev->name, "kbt_ipc.", 8) != 0) continue;
            sockaddr_un sa;
            memset(&sa, 0, sizeof sa);
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "/tmp/%s", ev->name);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ++tried;
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 || errno == EAGAIN)
                ++connected;
            close(fd);
        }
    }
    std::ofstream("/tmp/racer.out") << connected << " " << tried << "\n";
    return 0;
}

const int kChildRole = [] {
    const char *role = getenv(kRoleVar);
    if (!role) return 0;
    const std::string r = role;
    if (r == "service") _exit(RunService());
    if (r == "racer") _exit(RunRacer());
    if (r.rfind("refused:", 0) == 0) _exit(RunRefused(r.substr(8)));
    if (r.rfind("client:", 0) == 0) _exit(RunClient(r.substr(7)));
    if (r.rfind("flood:", 0) == 0) _exit(RunFlood(r.substr(6)));
    _exit(1);
}();

pid_t Spawn(const std::string &role) { return kbttest::SpawnSelf(kRoleVar, role); }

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

void Kill(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    WaitExit(pid);
}

// ---- Caps per user ----

// Sixteen processes of one user ask for channels as fast as they can and
// never use them: together they would fill the overall caps, but their
// user's caps stop them first, and the clients of root and of another user
// still get in.
TEST(PipeQService, ProcessesOfOneUserNeverLockOutTheClientsOfAnother) {
    KBT_REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    // Every user may ask: the endpoint gets its mode from the umask.
    const mode_t umask_before = umask(0);
    Service svc;
    umask(umask_before);
    ASSERT_TRUE(svc.listening());
    unlink("/tmp/flood.stop");
    constexpr int kFlooders = 16;
    std::vector<pid_t> flood;
    for (int i = 0; i < kFlooders; ++i) {
        flood.push_back(SpawnAs(kNobody, "flood:" + std::to_string(i)));
        ASSERT_GT(flood.back(), 0);
    }
    // The flood is on once its channels, all waiting for a hello that never
    // comes, hold half the overall pending slots (its user's whole share).
    ASSERT_TRUE(WaitFor([] { return ChannelFilesOf(kNobody) >= 16; }))
        << "the flood never held 16 pending channels";

    constexpr int kClients = 20;
    int connected = 0;
    for (int i = 0; i < kClients; ++i) {
        Client c;
        if (c.Connect() && SendItem(c.q, "root " + std::to_string(i))) ++connected;
    }
    const pid_t other = SpawnAs(kOtherUser, "client:other");
    ASSERT_GT(other, 0);
    const bool other_in = WaitFor([&] { return svc.Has("other"); });
    bool flood_went_on = true;
    for (int i = 0; i < kFlooders; ++i)
        flood_went_on = flood_went_on && !Exists("/tmp/flood." + std::to_string(i) + ".out");
    std::ofstream("/tmp/flood.stop") << "1";
    long refused = 0;
    for (int i = 0; i < kFlooders; ++i) {
        EXPECT_EQ(WaitExit(flood[i]), 0);
        long a = 0, r = 0;
        std::ifstream("/tmp/flood." + std::to_string(i) + ".out") >> a >> r;
        refused += r;
    }
    Kill(other);
    EXPECT_TRUE(flood_went_on) << "the flood ended before the other users' clients were done";
    EXPECT_EQ(connected, kClients) << "root's clients were locked out";
    EXPECT_TRUE(other_in) << "the other user's client was locked out";
    EXPECT_GT(refused, 0) << "the flood met no cap";
    RecordProperty("root_connected", connected);
    RecordProperty("flood_refused", static_cast<int>(refused));
}

// ---- Channels private from birth ----

// With no umask at all, another user watches /tmp and connects to every
// entry of the endpoint's name the moment it appears: it never gets in, and
// every one of root's clients gets its channel.
TEST(PipeQService, AnotherUserCanNeverConnectToAChannelEvenTheMomentItAppears) {
    KBT_REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    unlink("/tmp/racer.ready");
    unlink("/tmp/racer.stop");
    unlink("/tmp/racer.out");
    const pid_t racer = SpawnAs(kNobody, "racer");
    ASSERT_GT(racer, 0);
    ASSERT_TRUE(WaitFor([] { return Exists("/tmp/racer.ready"); }));
    // The whole process runs with umask 0, so that only what the service
    // does decides who may connect, also to sockets bound later.
    const mode_t umask_before = umask(0);
    int connected = 0;
    constexpr int kRounds = 300;
    {
        Service svc;
        if (svc.listening()) {
            for (int i = 0; i < kRounds; ++i) {
                Client c;
                if (c.Connect() && SendItem(c.q, "x")) ++connected;
            }
        }
        umask(umask_before);
        ASSERT_TRUE(svc.listening());
    }
    std::ofstream("/tmp/racer.stop") << "1";
    EXPECT_EQ(WaitExit(racer), 0);
    long got_in = -1, tried = 0;
    std::ifstream("/tmp/racer.out") >> got_in >> tried;
    EXPECT_EQ(got_in, 0) << "another user connected to " << got_in << " of " << tried << " entries";
    EXPECT_GE(tried, kRounds) << "the racer did not see the channel files appear";
    EXPECT_EQ(connected, kRounds);
    RecordProperty("racer_tried", static_cast<int>(tried));
}

// ---- The endpoint taken back ----

// What another user put at the endpoint while no service ran: a root
// service takes it back (and says so), and its clients get in; a service of
// a third user refuses to start and says why. Nothing is written through a
// link.
TEST(PipeQService, RootServiceTakesTheEndpointBackFromAnotherUser) {
    KBT_REQUIRE_SANDBOX();
    REQUIRE_OTHER_USERS();
    enum class Squat { kLiveService, kDeadSocket, kFile, kLink };
    struct Case {
        const char *what;
        Squat squat;
    } cases[] = {
        {"a live service", Squat::kLiveService},
        {"a socket nothing accepts on", Squat::kDeadSocket},
        {"a plain file", Squat::kFile},
        {"a link to a file of root", Squat::kLink},
    };
    const std::string target = "/tmp/root_file";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        unlink(kPath);
        ASSERT_TRUE(kbttest::WriteFile(target, "root's"));
        pid_t squatter = -1;
        switch (k.squat) {
        case Squat::kLiveService:
        case Squat::kDeadSocket:
            squatter = SpawnAs(kNobody, "service");
            ASSERT_GT(squatter, 0);
            ASSERT_TRUE(WaitFor([] { return IsSocketFile(kPath); }));
            if (k.squat == Squat::kDeadSocket) {
                Kill(squatter);
                squatter = -1;
            }
            break;
        case Squat::kFile:
            ASSERT_TRUE(kbttest::WriteFile(kPath, "squat"));
            ASSERT_EQ(chown(kPath, kNobody, kNobody), 0);
            break;
        case Squat::kLink:
            ASSERT_EQ(symlink(target.c_str(), kPath), 0);
            ASSERT_EQ(lchown(kPath, kNobody, kNobody), 0);
            break;
        }
        // A third user's service does not take it.
        const pid_t third = SpawnAs(kOtherUser, "refused:belongs to uid 65534, and only a root "
                                                "service takes the endpoint back");
        ASSERT_GT(third, 0);
        EXPECT_EQ(WaitExit(third), 0) << "the third user's service listened, or said not why";
        {
            kbttest::LogCapture logs;
            Service svc;
            ASSERT_TRUE(svc.listening()) << "root's service did not take the endpoint back";
            EXPECT_TRUE(
                AnyRecordContains(logs, "took the endpoint /tmp/kbt_ipc back from uid 65534"));
            struct stat st;
            ASSERT_EQ(lstat(kPath, &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            Client c;
            ASSERT_TRUE(WaitFor([&] { return c.Connect(); }));
            ASSERT_TRUE(SendItem(c.q, "root's client"));
            EXPECT_TRUE(WaitFor([&] { return svc.Has("root's client"); }));
        }
        EXPECT_EQ(kbttest::ReadFile(target), std::optional<std::string>("root's"));
        Kill(squatter);
    }
}

// ---- What dead services left ----

// A service is killed under three clients. The next service removes its
// channel files and its private directory, and nothing else: not a live
// socket of the same form, not a link of that form (nor what it points to),
// not a name of another form.
TEST(PipeQService, NextServiceRemovesOnlyTheFilesOfDeadServices) {
    KBT_REQUIRE_SANDBOX();
    const pid_t dead = Spawn("service");
    ASSERT_GT(dead, 0);
    {
        Client c[3];
        for (auto &client : c) {
            ASSERT_TRUE(WaitFor([&] { return client.Connect(); }));
            ASSERT_TRUE(SendItem(client.q, "hi"));
        }
        // Three channel files and the private directory.
        ASSERT_TRUE(WaitFor([&] { return FilesOf(dead).size() == 4; }));
        kill(dead, SIGKILL);
        EXPECT_EQ(WaitExit(dead), 128 + SIGKILL);
    }
    const std::vector<std::string> left = FilesOf(dead);
    ASSERT_EQ(left.size(), 4u);
    const std::string base = std::string(kPath) + "." + std::to_string(dead);
    // What must stay.
    const std::string live = base + ".90.0011223344556677";
    const int holder = nn_socket(AF_SP, NN_PAIR);
    ASSERT_GE(nn_bind(holder, ("ipc://" + live).c_str()), 0);
    const std::string link = base + ".91.0011223344556677";
    const std::string target = "/tmp/dead_target";
    ASSERT_TRUE(MakeDeadSocket(target));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string other_form = base + ".92.00112233";
    ASSERT_TRUE(MakeDeadSocket(other_form));
    // A dead socket of the form that its client's user owns goes too.
    const std::string handed = base + ".93.0011223344556677";
    ASSERT_TRUE(MakeDeadSocket(handed));
    ASSERT_EQ(chown(handed.c_str(), kNobody, kNobody), 0);

    kbttest::LogCapture logs;
    Service svc;
    ASSERT_TRUE(svc.listening());
    for (const auto &path : left)
        EXPECT_FALSE(Exists(path)) << path << " of the dead service is still there";
    EXPECT_FALSE(Exists(handed));
    EXPECT_TRUE(IsSocketFile(live)) << "a live socket was removed";
    EXPECT_TRUE(Exists(link)) << "the link was removed";
    EXPECT_TRUE(IsSocketFile(target)) << "a file was removed through a link";
    EXPECT_TRUE(IsSocketFile(other_form)) << "a name of another form was removed";
    EXPECT_TRUE(AnyRecordContains(logs, "removed 5 files that services gone before left"));
    nn_close(holder);
    unlink(link.c_str());
    unlink(target.c_str());
    unlink(other_form.c_str());
}

} // namespace
