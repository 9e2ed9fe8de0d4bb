// The message queue over the real nanomsg transport: services and clients in
// this process, in child processes, and peers that speak the wire form of
// docs/transport.md directly.
#include <dirent.h>
#include <endian.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"
#include "pipeq.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kAddr = "ipc:///tmp/kbt_ipc";
constexpr const char *kRoleVar = "PIPEQ_TEST_ROLE";

long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool FileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether the channel socket file of a client of a service in this process
// exists (<endpoint>.<pid>.<peer>.<nonce>).
bool ChannelFileExists(uint32_t peer, int pid = getpid()) {
    const std::string prefix = "kbt_ipc." + std::to_string(pid) + "." + std::to_string(peer) + ".";
    bool found = false;
    if (DIR *d = opendir("/tmp")) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        closedir(d);
    }
    return found;
}

bool Send(PipeQ *q, const std::string &s, uint32_t peer = 0) {
    return PipeQ_SendItem(q, s.data(), static_cast<uint32_t>(s.size()), peer) != 0;
}

// Sends an item, again while the queue refuses it: a send gives up when the
// peer has taken nothing for its wait, as on a loaded machine. A refused item
// must not arrive, so the receiver's checks still see each item once.
bool SendAgainWhileRefused(PipeQ *q, const std::string &s, uint32_t peer) {
    return kbttest::WaitFor([&] { return Send(q, s, peer); }, 30000);
}

uint32_t Lost(PipeQ *q) {
    uint32_t n = ~0u;
    EXPECT_NE(PipeQ_GetItemPathLose(q, &n), 0);
    return n;
}

// Takes one item, waiting on the descriptor up to timeout_ms.
std::optional<std::string> RecvWait(PipeQ *q, int fd, int timeout_ms = 3000,
                                    uint32_t size = PIPEQ_ITEM_MAX, uint32_t *peer = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<char> buf(size);
    for (;;) {
        uint32_t len = 0;
        if (PipeQ_RecvItem(q, buf.data(), size, &len, peer) != 0 && len > 0)
            return std::string(buf.data(), len);
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

struct Client {
    PipeQ *q = nullptr;
    int fd = -1;
    bool Connect(const char *addr = kAddr) { return PipeQ_Connect(&q, addr, 0, &fd, 0, 0) != 0; }
    std::optional<std::string> Recv(int timeout_ms = 3000) { return RecvWait(q, fd, timeout_ms); }
    ~Client() {
        if (q) PipeQ_Del(&q);
    }
};

struct Item {
    uint32_t peer;
    std::string bytes;
};

// A listening queue served by a loop thread of its own, which keeps every
// item and may hand it to a handler.
class Service {
public:
    explicit Service(const char *addr = kAddr) {
        if (PipeQ_Listen(&q_, addr, 0, &fd_, 0, 0) == 0) return;
        thread_ = std::thread([this] { Run(); });
    }
    ~Service() {
        Stop();
        if (q_) PipeQ_Del(&q_);
    }
    bool listening() const { return q_ != nullptr; }
    PipeQ *q() const { return q_; }
    int fd() const { return fd_; }

    // Ends the loop thread; the test may then drive the queue itself.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Ends the loop thread and releases the queue.
    int Del() {
        Stop();
        const int released = PipeQ_Del(&q_);
        EXPECT_EQ(q_, nullptr);
        return released;
    }
    // Holds the loop thread outside PipeQ_RecvItem until Resume.
    void Pause() {
        std::unique_lock<std::mutex> lock(mu_);
        paused_ = true;
        cv_.wait(lock, [&] { return paused_ack_; });
    }
    void Resume() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            paused_ = false;
        }
        cv_.notify_all();
    }
    void OnItem(std::function<void(const Item &)> fn) {
        std::lock_guard<std::mutex> lock(mu_);
        handler_ = std::move(fn);
    }
    bool WaitItems(size_t n, int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return items_.size() >= n; });
    }
    std::vector<Item> Items() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }
    std::set<uint32_t> Peers() const {
        uint32_t peers[64];
        uint32_t n = 0;
        EXPECT_NE(PipeQ_GetPeers(q_, peers, 64, &n), 0);
        return std::set<uint32_t>(peers, peers + std::min<uint32_t>(n, 64));
    }

private:
    void Run() {
        std::vector<char> buf(PIPEQ_ITEM_MAX);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                if (paused_) {
                    paused_ack_ = true;
                    cv_.notify_all();
                    cv_.wait(lock, [&] { return !paused_ || stop_; });
                    paused_ack_ = false;
                }
                if (stop_) return;
            }
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 20);
            for (;;) {
                uint32_t len = 0, peer = 0;
                if (PipeQ_RecvItem(q_, buf.data(), PIPEQ_ITEM_MAX, &len, &peer) == 0 || len == 0)
                    break;
                Item item{peer, std::string(buf.data(), len)};
                std::function<void(const Item &)> fn;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    items_.push_back(item);
                    fn = handler_;
                }
                cv_.notify_all();
                if (fn) fn(item);
            }
        }
    }

    PipeQ *q_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, paused_ = false, paused_ack_ = false;
    std::vector<Item> items_;
    std::function<void(const Item &)> handler_;
};

// ---- Child processes ----
//
// A child is this test program started again with kRoleVar set; it plays its
// role before the test framework starts and exits. A fresh program image
// keeps the parent's transport threads out of the child.

// "client:<tag>": connects, says "hello <tag>", echoes every item as
// "echo <tag> <item>" and leaves on "quit".
int RunChildClient(const std::string &tag) {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0) == 0) return 2;
    if (!Send(q, "hello " + tag)) return 3;
    for (;;) {
        auto item = RecvWait(q, fd, 10000);
        if (!item) return 4;
        if (*item == "quit") break;
        if (!Send(q, "echo " + tag + " " + *item)) return 3;
    }
    PipeQ_Del(&q);
    return 0;
}

// "service": listens and serves until it is killed.
int RunChildService() {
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

const int kChildRole = [] {
    const char *role = getenv(kRoleVar);
    if (!role) return 0;
    const std::string r = role;
    if (r.rfind("client:", 0) == 0) _exit(RunChildClient(r.substr(7)));
    if (r == "service") _exit(RunChildService());
    _exit(1);
}();

pid_t Spawn(const std::string &role) { return kbttest::SpawnSelf(kRoleVar, role); }
using kbttest::WaitExit;
using kbttest::WaitFor;

// ---- The wire form, spoken directly with nanomsg ----

enum : uint8_t { kData = 1, kHello = 2, kAddress = 3, kWelcome = 4, kBye = 5 };

std::string Wire(uint8_t kind, uint32_t seq, const std::string &body = "", uint8_t version = 1) {
    const uint32_t le = htole32(seq);
    std::string m{'P', 'Q', static_cast<char>(version), static_cast<char>(kind)};
    m.append(reinterpret_cast<const char *>(&le), 4);
    return m + body;
}

bool RawSend(int sock, const std::string &m) {
    return nn_send(sock, m.data(), m.size(), 0) == static_cast<int>(m.size());
}

std::optional<std::string> RawRecv(int sock) {
    char buf[8192];
    const int n = nn_recv(sock, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
}

int RawSocket(int protocol) {
    const int s = nn_socket(AF_SP, protocol);
    const int ms = 3000;
    nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms);
    nn_setsockopt(s, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms);
    return s;
}

// ---- Tests ----

TEST(PipeQ, ClientsInOneProcessEachGetOnlyTheirOwnItems) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    constexpr int kClients = 4, kItems = 10;
    Client clients[kClients];
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i].Connect()) << i;
        ASSERT_TRUE(Send(clients[i].q, "hello " + std::to_string(i)));
    }
    ASSERT_TRUE(svc.WaitItems(kClients));
    std::map<int, uint32_t> peer_of;
    for (const auto &item : svc.Items()) {
        EXPECT_NE(item.peer, 0u);
        peer_of[std::stoi(item.bytes.substr(6))] = item.peer;
    }
    ASSERT_EQ(peer_of.size(), size_t(kClients));
    EXPECT_EQ(svc.Peers().size(), size_t(kClients));
    std::set<uint32_t> distinct;
    for (const auto &p : peer_of)
        distinct.insert(p.second);
    EXPECT_EQ(distinct.size(), size_t(kClients));

    // Interleaved sends; each client must see its own items in order and then
    // its end marker, so nothing meant for another client reached it.
    for (int k = 0; k < kItems; ++k)
        for (int i = 0; i < kClients; ++i)
            ASSERT_TRUE(
                Send(svc.q(), "to " + std::to_string(i) + " #" + std::to_string(k), peer_of[i]));
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(Send(svc.q(), "end", peer_of[i]));
    for (int i = 0; i < kClients; ++i) {
        for (int k = 0; k < kItems; ++k)
            EXPECT_EQ(clients[i].Recv(), "to " + std::to_string(i) + " #" + std::to_string(k));
        EXPECT_EQ(clients[i].Recv(), "end");
        EXPECT_EQ(Lost(clients[i].q), 0u);
    }
    EXPECT_EQ(Lost(svc.q()), 0u);
}

TEST(PipeQ, ClientsInOtherProcessesAndGoneClientsAreReleased) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    std::mutex mu;
    std::map<std::string, uint32_t> peer_of;
    std::vector<Item> echoes;
    svc.OnItem([&](const Item &item) {
        std::lock_guard<std::mutex> lock(mu);
        if (item.bytes.rfind("hello ", 0) == 0) peer_of[item.bytes.substr(6)] = item.peer;
        if (item.bytes.rfind("echo ", 0) == 0) echoes.push_back(item);
    });
    const pid_t a = Spawn("client:A");
    const pid_t b = Spawn("client:B");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    Client local;
    ASSERT_TRUE(local.Connect());
    ASSERT_TRUE(Send(local.q, "hello L"));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return peer_of.size() == 3;
    })) << "child exits: "
        << (kill(a, 0) == 0) << (kill(b, 0) == 0);
    const uint32_t pa = peer_of["A"], pb = peer_of["B"], pl = peer_of["L"];
    EXPECT_EQ(std::set<uint32_t>({pa, pb, pl}).size(), 3u);
    EXPECT_EQ(svc.Peers(), std::set<uint32_t>({pa, pb, pl}));

    constexpr int kItems = 20;
    for (int k = 0; k < kItems; ++k) {
        ASSERT_TRUE(Send(svc.q(), "for A " + std::to_string(k), pa));
        ASSERT_TRUE(Send(svc.q(), "for B " + std::to_string(k), pb));
        ASSERT_TRUE(Send(svc.q(), "for L " + std::to_string(k), pl));
    }
    for (int k = 0; k < kItems; ++k)
        EXPECT_EQ(local.Recv(), "for L " + std::to_string(k));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return echoes.size() == 2 * kItems;
    }));
    std::map<uint32_t, int> next{{pa, 0}, {pb, 0}};
    for (const auto &e : echoes) {
        const std::string tag = e.peer == pa ? "A" : e.peer == pb ? "B" : "?";
        EXPECT_EQ(e.bytes, "echo " + tag + " for " + tag + " " + std::to_string(next[e.peer]++));
    }

    // A leaves with PipeQ_Del, B dies; both private sockets must go.
    ASSERT_TRUE(ChannelFileExists(pa));
    ASSERT_TRUE(ChannelFileExists(pb));
    ASSERT_TRUE(Send(svc.q(), "quit", pa));
    EXPECT_EQ(WaitExit(a), 0);
    kill(b, SIGKILL);
    EXPECT_EQ(WaitExit(b), 128 + SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return svc.Peers() == std::set<uint32_t>({pl}); }));
    // nanomsg removes a socket file in its own worker thread after the close.
    EXPECT_TRUE(WaitFor([&] { return !ChannelFileExists(pa); }));
    EXPECT_TRUE(WaitFor([&] { return !ChannelFileExists(pb); }));
    EXPECT_FALSE(Send(svc.q(), "late", pa));
    EXPECT_FALSE(Send(svc.q(), "late", pb));
    EXPECT_TRUE(Send(svc.q(), "still here", pl));
    EXPECT_EQ(local.Recv(), "still here");
    EXPECT_EQ(Lost(svc.q()), 0u);
}

TEST(PipeQ, ConnectFailsWithoutServiceWithinABoundedTime) {
    KBT_REQUIRE_SANDBOX();
    PipeQ *sentinel = reinterpret_cast<PipeQ *>(0x1);
    PipeQ *q = sentinel;
    int fd = -7;
    const auto start = Clock::now();
    EXPECT_EQ(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(q, sentinel);
    EXPECT_EQ(fd, -7);
}

TEST(PipeQ, SecondServiceOnTheEndpointFailsAndALeftoverSocketIsTakenOver) {
    KBT_REQUIRE_SANDBOX();
    {
        Service first;
        ASSERT_TRUE(first.listening());
        PipeQ *q = nullptr;
        int fd = -1;
        EXPECT_EQ(PipeQ_Listen(&q, kAddr, 0, &fd, 0, 0), 0);
        EXPECT_EQ(q, nullptr);
        Client c;
        EXPECT_TRUE(c.Connect()) << "the first service must be unharmed";
    }
    EXPECT_FALSE(FileExists("/tmp/kbt_ipc"));

    // A service that died leaves its socket file behind: nobody answers there,
    // and the next service takes the endpoint over.
    const pid_t child = Spawn("service");
    Client probe;
    ASSERT_TRUE(WaitFor([&] { return probe.Connect(); }));
    PipeQ_Del(&probe.q);
    kill(child, SIGKILL);
    WaitExit(child);
    ASSERT_TRUE(FileExists("/tmp/kbt_ipc"));
    Client nobody;
    EXPECT_FALSE(nobody.Connect());
    Service next;
    ASSERT_TRUE(next.listening());
    Client c;
    EXPECT_TRUE(c.Connect());
}

// How the service goes away after the client connected.
enum class Gone { kReleased, kKilled };

class PipeQGone : public ::testing::TestWithParam<Gone> {};

TEST_P(PipeQGone, SendsFailOnceTheServiceIsGone) {
    KBT_REQUIRE_SANDBOX();
    std::optional<Service> svc;
    pid_t child = -1;
    Client c;
    if (GetParam() == Gone::kReleased) {
        svc.emplace();
        ASSERT_TRUE(svc->listening());
        ASSERT_TRUE(c.Connect());
    } else {
        child = Spawn("service");
        ASSERT_TRUE(WaitFor([&] { return c.Connect(); }));
    }
    EXPECT_TRUE(Send(c.q, "while connected"));
    if (GetParam() == Gone::kReleased) {
        svc.reset();
    } else {
        kill(child, SIGKILL);
        WaitExit(child);
    }
    // An item that is already on its way when the service goes can be
    // accepted; from the moment the loss is seen every send must fail.
    EXPECT_TRUE(WaitFor([&] { return !Send(c.q, "probe"); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Send(c.q, "after")) << i;
}

INSTANTIATE_TEST_SUITE_P(PipeQ, PipeQGone, ::testing::Values(Gone::kReleased, Gone::kKilled),
                         [](const auto &info) {
                             return info.param == Gone::kReleased ? "Released" : "Killed";
                         });

// An item of len bytes whose first four (or fewer) are its number n.
std::string Numbered(uint32_t n, size_t len) {
    std::string s(len, '\0');
    std::memcpy(&s[0], &n, len < 4 ? len : 4);
    for (size_t i = 4; i < len; ++i)
        s[i] = static_cast<char>((n * 31 + i) & 0xff);
    return s;
}

// Which side stops reading.
enum class Stalled { kClient, kService };

class PipeQFull : public ::testing::TestWithParam<Stalled> {};

TEST_P(PipeQFull, FullPeerMakesSendsFailAndNoFailedItemArrives) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    Client c;
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(Send(c.q, "hello"));
    ASSERT_TRUE(svc.WaitItems(1));
    const uint32_t peer = svc.Items()[0].peer;

    const bool to_service = GetParam() == Stalled::kService;
    if (to_service) svc.Pause();
    PipeQ *from = to_service ? c.q : svc.q();
    const uint32_t to_peer = to_service ? 0 : peer;
    uint32_t sent = 0;
    long failed_ms = 0;
    for (; sent < 100000; ++sent) {
        const std::string item = Numbered(sent, PIPEQ_ITEM_MAX);
        const auto start = Clock::now();
        if (PipeQ_SendItem(from, item.data(), PIPEQ_ITEM_MAX, to_peer) == 0) {
            failed_ms = MsSince(start);
            break;
        }
    }
    ASSERT_LT(sent, 100000u) << "the peer's queue never filled";
    ASSERT_GT(sent, 0u);
    EXPECT_GE(failed_ms, 200) << "a full queue is waited on before the send fails";

    // Exactly the items reported as sent arrive, whole and in order.
    std::vector<std::string> got;
    if (to_service) {
        svc.Resume();
        ASSERT_TRUE(svc.WaitItems(1 + sent));
        for (const auto &item : svc.Items())
            got.push_back(item.bytes);
        got.erase(got.begin());
    } else {
        for (uint32_t i = 0; i < sent; ++i) {
            auto item = c.Recv();
            ASSERT_TRUE(item) << i;
            got.push_back(*item);
        }
        uint32_t len = 0;
        char buf[16];
        EXPECT_EQ(PipeQ_RecvItem(c.q, buf, sizeof buf, &len, nullptr), 0);
    }
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        ASSERT_EQ(got[i], Numbered(i, PIPEQ_ITEM_MAX)) << i;
    EXPECT_EQ(Lost(to_service ? svc.q() : c.q), 0u);

    // Once drained, the queue takes items again.
    EXPECT_TRUE(Send(from, "again", to_peer));
    if (to_service) {
        ASSERT_TRUE(svc.WaitItems(2 + sent));
        EXPECT_EQ(svc.Items().back().bytes, "again");
    } else {
        EXPECT_EQ(c.Recv(), "again");
    }
}

INSTANTIATE_TEST_SUITE_P(PipeQ, PipeQFull, ::testing::Values(Stalled::kClient, Stalled::kService),
                         [](const auto &info) {
                             return info.param == Stalled::kClient ? "ClientStalled"
                                                                   : "ServiceStalled";
                         });

// Items of the concurrency test: sender thread, index and a length that
// varies over the whole range; the rest of the bytes follow from them.
std::string ThreadItem(uint8_t thread, uint32_t index) {
    const size_t len = 8 + (index * 977u + thread * 131u) % (PIPEQ_ITEM_MAX - 7);
    std::string s(len, '\0');
    s[0] = static_cast<char>(thread);
    std::memcpy(&s[4], &index, 4);
    for (size_t i = 8; i < len; ++i)
        s[i] = static_cast<char>((thread * 7 + index * 13 + i) & 0xff);
    return s;
}

// Checks that items of kThreads senders arrived whole, each sender's in order.
void CheckThreadItems(const std::vector<std::string> &items, int threads, uint32_t per_thread) {
    ASSERT_EQ(items.size(), size_t(threads) * per_thread);
    std::vector<uint32_t> next(threads, 0);
    for (const auto &s : items) {
        ASSERT_GE(s.size(), 8u);
        const uint8_t t = static_cast<uint8_t>(s[0]);
        ASSERT_LT(t, threads);
        uint32_t index;
        std::memcpy(&index, &s[4], 4);
        ASSERT_EQ(index, next[t]) << "sender " << int(t);
        ASSERT_EQ(s, ThreadItem(t, index));
        ++next[t];
    }
}

TEST(PipeQ, ConcurrentSendersWhileTheLoopThreadReceives) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    Client c;
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(Send(c.q, "hello"));
    ASSERT_TRUE(svc.WaitItems(1));
    const uint32_t peer = svc.Items()[0].peer;

    constexpr int kThreads = 4;
    constexpr uint32_t kPerThread = 1500;
    constexpr size_t kTotal = kThreads * kPerThread;
    std::atomic<int> failures{0};
    std::vector<std::string> client_got;
    std::thread client_loop([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::vector<char> buf(PIPEQ_ITEM_MAX);
        while (client_got.size() < kTotal && Clock::now() < deadline) {
            pollfd p{c.fd, POLLIN, 0};
            poll(&p, 1, 50);
            uint32_t len = 0;
            while (PipeQ_RecvItem(c.q, buf.data(), PIPEQ_ITEM_MAX, &len, nullptr) != 0 && len)
                client_got.emplace_back(buf.data(), len);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i)
                if (!SendAgainWhileRefused(c.q, ThreadItem(static_cast<uint8_t>(t), i), 0))
                    ++failures;
        });
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i)
                if (!SendAgainWhileRefused(svc.q(), ThreadItem(static_cast<uint8_t>(t), i), peer))
                    ++failures;
        });
    }
    for (auto &s : senders)
        s.join();
    client_loop.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(svc.WaitItems(1 + kTotal, 30000));
    std::vector<std::string> service_got;
    for (const auto &item : svc.Items()) {
        EXPECT_EQ(item.peer, peer);
        service_got.push_back(item.bytes);
    }
    service_got.erase(service_got.begin());
    CheckThreadItems(service_got, kThreads, kPerThread);
    CheckThreadItems(client_got, kThreads, kPerThread);
    EXPECT_EQ(Lost(svc.q()), 0u);
    EXPECT_EQ(Lost(c.q), 0u);
}

// Which side's descriptor is watched.
enum class Side { kClient, kService };

class PipeQFd : public ::testing::TestWithParam<Side> {};

TEST_P(PipeQFd, DescriptorIsReadableWhileItemsWaitAndRecvNeverBlocks) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    Client c;
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(Send(c.q, "hello"));
    ASSERT_TRUE(svc.WaitItems(1));
    const uint32_t peer = svc.Items()[0].peer;
    svc.Stop(); // from here on this thread is the service's loop thread

    const bool service_side = GetParam() == Side::kService;
    PipeQ *q = service_side ? svc.q() : c.q;
    const int fd = service_side ? svc.fd() : c.fd;
    auto readable = [&](int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };
    char buf[64];
    uint32_t len = 99, from = 99;
    // The service side's descriptor may also be readable for housekeeping,
    // which a receive takes up without an item.
    auto expect_idle = [&] {
        if (service_side && readable(0)) {
            EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, &from), 0);
        }
        EXPECT_FALSE(readable(0));
    };
    expect_idle();
    EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, &from), 0);
    EXPECT_EQ(len, 0u);

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(service_side ? Send(c.q, "item" + std::to_string(i))
                                 : Send(svc.q(), "item" + std::to_string(i), peer));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(readable(3000)) << i;
        ASSERT_NE(PipeQ_RecvItem(q, buf, sizeof buf, &len, &from), 0) << i;
        EXPECT_EQ(std::string(buf, len), "item" + std::to_string(i));
        EXPECT_EQ(from, service_side ? peer : 0u);
    }
    EXPECT_EQ(PipeQ_RecvItem(q, buf, sizeof buf, &len, &from), 0);
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(PipeQ, PipeQFd, ::testing::Values(Side::kClient, Side::kService),
                         [](const auto &info) {
                             return info.param == Side::kClient ? "ClientSide" : "ServiceSide";
                         });

TEST(PipeQ, BadArgumentsAreRefused) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    Client c;
    ASSERT_TRUE(c.Connect());
    const std::string big(PIPEQ_ITEM_MAX + 1, 'x');
    struct Case {
        const char *what;
        PipeQ *q;
        const void *item;
        uint32_t len;
        uint32_t peer;
    } cases[] = {
        {"no queue", nullptr, "x", 1, 0},
        {"no item", c.q, nullptr, 1, 0},
        {"empty item", c.q, "x", 0, 0},
        {"item too long", c.q, big.data(), PIPEQ_ITEM_MAX + 1, 0},
        {"peer word on a client queue", c.q, "x", 1, 1},
        {"no peer on the service side", svc.q(), "x", 1, 0},
        {"unknown peer", svc.q(), "x", 1, 0x7fffffff},
    };
    for (const auto &k : cases)
        EXPECT_EQ(PipeQ_SendItem(k.q, k.item, k.len, k.peer), 0) << k.what;
    EXPECT_TRUE(Send(c.q, std::string(PIPEQ_ITEM_MAX, 'y'))) << "the largest item is accepted";
    uint32_t n = 0;
    EXPECT_EQ(PipeQ_GetPeers(c.q, nullptr, 0, &n), 0) << "a client queue has no peers";
    PipeQ *none = nullptr;
    EXPECT_EQ(PipeQ_Del(&none), 0);
}

// An item handed over as a head and a body arrives as their concatenation,
// as PipeQ_SendItem would send it, on both sides and for every split; so
// does one sent in place, with the queue's framing written in front of it.
// A stream of large items, written while the service reads, arrives whole
// and in order even where the socket takes a message only in pieces.
bool SendParts(PipeQ *q, const std::string &s, uint32_t head_len, uint32_t peer) {
    return PipeQ_SendParts(q, s.data(), head_len, s.data() + head_len,
                           static_cast<uint32_t>(s.size()) - head_len, peer) != 0;
}

// Sends s in place from a buffer with marked bytes around the room in front
// of it and behind it: only the room may change.
bool SendInPlace(PipeQ *q, const std::string &s, uint32_t peer) {
    constexpr size_t kMark = 8;
    std::vector<unsigned char> buf(kMark + PIPEQ_SEND_ROOM + s.size() + kMark, 0xA5);
    unsigned char *item = buf.data() + kMark + PIPEQ_SEND_ROOM;
    std::memcpy(item, s.data(), s.size());
    const bool sent = PipeQ_SendInPlace(q, item, static_cast<uint32_t>(s.size()), peer) != 0;
    const std::vector<unsigned char> mark(kMark, 0xA5);
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), buf.begin())) << "before the room";
    EXPECT_TRUE(std::equal(mark.begin(), mark.end(), buf.end() - kMark)) << "after the item";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(item), s.size()), s) << "the item";
    return sent;
}

TEST(PipeQ, ItemsSentInTwoPartsOrInPlaceArriveAsOne) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    Client c;
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(Send(c.q, "hello"));
    ASSERT_TRUE(svc.WaitItems(1));
    const uint32_t peer = svc.Items()[0].peer;

    struct Split {
        uint32_t head;
        uint32_t len;
    } splits[] = {{12, 12 + 137}, {12, PIPEQ_ITEM_MAX}, {0, 5}, {5, 5}, {1, 2}, {4000, 4001}};
    uint32_t index = 0;
    for (const auto &k : splits) {
        const std::string item = Numbered(index++, k.len);
        ASSERT_TRUE(SendParts(c.q, item, k.head, 0)) << k.head << "+" << k.len - k.head;
        ASSERT_TRUE(svc.WaitItems(index + 1)) << k.head;
        EXPECT_EQ(svc.Items().back().bytes, item) << k.head << "+" << k.len - k.head;
        ASSERT_TRUE(SendParts(svc.q(), item, k.head, peer)) << k.head;
        EXPECT_EQ(c.Recv(), item) << k.head << "+" << k.len - k.head;
        const std::string whole = Numbered(index++, k.len);
        ASSERT_TRUE(SendInPlace(c.q, whole, 0)) << k.len;
        ASSERT_TRUE(svc.WaitItems(index + 1)) << k.len;
        EXPECT_EQ(svc.Items().back().bytes, whole) << k.len;
        ASSERT_TRUE(SendInPlace(svc.q(), whole, peer)) << k.len;
        EXPECT_EQ(c.Recv(), whole) << k.len;
    }

    const std::string big(PIPEQ_ITEM_MAX, 'x');
    struct Bad {
        const char *what;
        PipeQ *q;
        const void *head;
        uint32_t head_len;
        const void *body;
        uint32_t body_len;
        uint32_t peer;
    } bad[] = {
        {"no queue", nullptr, "x", 1, "y", 1, 0},
        {"no head", c.q, nullptr, 1, "y", 1, 0},
        {"no body", c.q, "x", 1, nullptr, 1, 0},
        {"empty item", c.q, "x", 0, "y", 0, 0},
        {"item too long", c.q, big.data(), PIPEQ_ITEM_MAX, "y", 1, 0},
        {"lengths that wrap", c.q, big.data(), 0xFFFFFFFFu, "y", 2, 0},
        {"peer word on a client queue", c.q, "x", 1, "y", 1, 1},
        {"unknown peer", svc.q(), "x", 1, "y", 1, 0x7fffffff},
    };
    for (const auto &k : bad)
        EXPECT_EQ(PipeQ_SendParts(k.q, k.head, k.head_len, k.body, k.body_len, k.peer), 0)
            << k.what;
    std::vector<unsigned char> room(PIPEQ_SEND_ROOM + PIPEQ_ITEM_MAX + 1);
    unsigned char *item = room.data() + PIPEQ_SEND_ROOM;
    struct BadInPlace {
        const char *what;
        PipeQ *q;
        void *item;
        uint32_t len;
        uint32_t peer;
    } bad_in_place[] = {
        {"no queue", nullptr, item, 1, 0},
        {"no item", c.q, nullptr, 1, 0},
        {"empty item", c.q, item, 0, 0},
        {"item too long", c.q, item, PIPEQ_ITEM_MAX + 1, 0},
        {"peer word on a client queue", c.q, item, 1, 1},
        {"unknown peer", svc.q(), item, 1, 0x7fffffff},
    };
    for (const auto &k : bad_in_place)
        EXPECT_EQ(PipeQ_SendInPlace(k.q, k.item, k.len, k.peer), 0) << k.what;

    constexpr uint32_t kStream = 3000;
    const size_t before = svc.Items().size();
    for (uint32_t i = 0; i < kStream; ++i) {
        const std::string item = Numbered(i, PIPEQ_ITEM_MAX - (i % 64));
        // Every other item goes out in place, as one block.
        ASSERT_TRUE(kbttest::WaitFor(
            [&] { return i % 2 != 0 ? SendInPlace(c.q, item, 0) : SendParts(c.q, item, 12, 0); },
            30000))
            << i;
    }
    ASSERT_TRUE(svc.WaitItems(before + kStream, 30000));
    const std::vector<Item> got = svc.Items();
    for (uint32_t i = 0; i < kStream; ++i)
        ASSERT_EQ(got[before + i].bytes, Numbered(i, PIPEQ_ITEM_MAX - (i % 64))) << i;
    EXPECT_EQ(Lost(svc.q()), 0u);
}

// A service written from docs/transport.md alone, numbering with a gap and
// sending items that cannot be delivered: the client counts exactly those.
TEST(PipeQ, ClientCountsLossesFromAServiceSpeakingTheWireForm) {
    KBT_REQUIRE_SANDBOX();
    const int rep = RawSocket(NN_REP);
    ASSERT_GE(nn_bind(rep, kAddr), 0);
    Client c;
    auto connected = std::async(std::launch::async, [&] { return c.Connect(); });
    EXPECT_EQ(RawRecv(rep), Wire(kHello, 0));
    const std::string priv =
        "ipc:///tmp/kbt_ipc." + std::to_string(getpid()) + ".1.00112233445566ff";
    const int pair = RawSocket(NN_PAIR);
    ASSERT_GE(nn_bind(pair, priv.c_str()), 0);
    ASSERT_TRUE(RawSend(rep, Wire(kAddress, 0, priv)));
    EXPECT_EQ(RawRecv(pair), Wire(kHello, 0));
    ASSERT_TRUE(RawSend(pair, Wire(kWelcome, 0)));
    ASSERT_TRUE(connected.get());
    nn_close(rep);

    constexpr uint32_t kBuf = 64;
    struct Step {
        const char *what;
        std::string message;
        std::optional<std::string> delivered; // the item the client must take
        uint32_t lost;                        // the loss count after it
    } steps[] = {
        {"first item", Wire(kData, 1, "first"), "first", 0},
        {"longer than the buffer", Wire(kData, 2, std::string(kBuf + 1, 'L')), {}, 1},
        {"after a gap of two", Wire(kData, 5, "after gap"), "after gap", 3},
        {"shorter than a header", "xyz", {}, 4},
        {"unknown version", Wire(kData, 6, "v2", 2), {}, 5},
        {"empty data item", Wire(kData, 6), {}, 6},
        {"unknown control item", Wire(9, 0, "ignored"), {}, 6},
        {"exactly the buffer", Wire(kData, 7, std::string(kBuf, 'F')), std::string(kBuf, 'F'), 6},
    };
    for (const auto &s : steps)
        ASSERT_TRUE(RawSend(pair, s.message)) << s.what;
    for (const auto &s : steps) {
        if (!s.delivered) continue;
        EXPECT_EQ(RecvWait(c.q, c.fd, 3000, kBuf), s.delivered) << s.what;
        EXPECT_EQ(Lost(c.q), s.lost) << s.what;
    }

    // Items from the client are numbered from 1 up.
    ASSERT_TRUE(Send(c.q, "one"));
    ASSERT_TRUE(Send(c.q, "two"));
    EXPECT_EQ(RawRecv(pair), Wire(kData, 1, "one"));
    EXPECT_EQ(RawRecv(pair), Wire(kData, 2, "two"));

    // After the service's bye the client sends nothing more.
    // The client takes the bye in its receive call, which delivers nothing.
    ASSERT_TRUE(RawSend(pair, Wire(kBye, 0)));
    bool delivered = false;
    EXPECT_TRUE(WaitFor([&] {
        if (RecvWait(c.q, c.fd, 20, kBuf)) delivered = true;
        return PipeQ_IsConnected(c.q) == 0;
    }));
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(Send(c.q, "after bye"));
    nn_close(pair);
}

// A client written from docs/transport.md alone against the service.
TEST(PipeQ, ServiceServesAClientSpeakingTheWireForm) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    const int req = RawSocket(NN_REQ);
    ASSERT_GE(nn_connect(req, kAddr), 0);
    ASSERT_TRUE(RawSend(req, Wire(kHello, 0)));
    auto answer = RawRecv(req);
    ASSERT_TRUE(answer);
    const std::string prefix = Wire(kAddress, 0) + kAddr + "." + std::to_string(getpid()) + ".";
    ASSERT_EQ(answer->compare(0, prefix.size(), prefix), 0) << *answer;
    const uint32_t peer = static_cast<uint32_t>(std::stoul(answer->substr(prefix.size())));
    EXPECT_NE(peer, 0u);
    nn_close(req);

    const int pair = RawSocket(NN_PAIR);
    ASSERT_GE(nn_connect(pair, answer->substr(8).c_str()), 0);
    ASSERT_TRUE(RawSend(pair, Wire(kHello, 0)));
    EXPECT_EQ(RawRecv(pair), Wire(kWelcome, 0));
    EXPECT_EQ(svc.Peers(), std::set<uint32_t>({peer}));

    ASSERT_TRUE(RawSend(pair, Wire(kData, 1, "x")));
    ASSERT_TRUE(RawSend(pair, Wire(kData, 3, "y")));
    ASSERT_TRUE(svc.WaitItems(2));
    const auto items = svc.Items();
    EXPECT_EQ(items[0].bytes, "x");
    EXPECT_EQ(items[1].bytes, "y");
    EXPECT_EQ(items[1].peer, peer);
    EXPECT_EQ(Lost(svc.q()), 1u);
    ASSERT_TRUE(Send(svc.q(), "back", peer));
    EXPECT_EQ(RawRecv(pair), Wire(kData, 1, "back"));

    // A bye releases the client's channel while its connection is still open.
    ASSERT_TRUE(RawSend(pair, Wire(kBye, 0)));
    // The channel leaves the list first; its socket file goes with the
    // socket, once the last sender has let go of it.
    EXPECT_TRUE(WaitFor([&] { return svc.Peers().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return !ChannelFileExists(peer); }));
    EXPECT_FALSE(Send(svc.q(), "gone", peer));
    nn_close(pair);
}

// Releasing a queue closes its socket, which drops what nanomsg has not
// written yet; the items sent just before must still arrive.
TEST(PipeQ, ItemsSentJustBeforeAClientIsReleasedArrive) {
    KBT_REQUIRE_SANDBOX();
    Service svc;
    ASSERT_TRUE(svc.listening());
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        PipeQ *q = nullptr;
        int fd = -1;
        ASSERT_NE(PipeQ_Connect(&q, kAddr, 0, &fd, 0, 0), 0) << i;
        ASSERT_TRUE(Send(q, "last " + std::to_string(i)));
        EXPECT_NE(PipeQ_Del(&q), 0);
        EXPECT_EQ(q, nullptr);
    }
    ASSERT_TRUE(svc.WaitItems(kRounds));
    const auto items = svc.Items();
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(items[i].bytes, "last " + std::to_string(i));
        EXPECT_TRUE(WaitFor([&] { return !ChannelFileExists(items[i].peer); }))
            << "released with the client";
    }
    EXPECT_TRUE(svc.Peers().empty());
}

TEST(PipeQ, ReleasingTheServiceRemovesItsSocketFiles) {
    KBT_REQUIRE_SANDBOX();
    uint32_t peers[2] = {};
    {
        Service svc;
        ASSERT_TRUE(svc.listening());
        Client c[2];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c[i].Connect());
            ASSERT_TRUE(Send(c[i].q, "hello"));
        }
        ASSERT_TRUE(svc.WaitItems(2));
        for (int i = 0; i < 2; ++i) {
            peers[i] = svc.Items()[i].peer;
            EXPECT_TRUE(ChannelFileExists(peers[i]));
        }
        EXPECT_TRUE(FileExists("/tmp/kbt_ipc"));
        EXPECT_NE(svc.Del(), 0);
        EXPECT_FALSE(FileExists("/tmp/kbt_ipc"));
        for (uint32_t p : peers)
            EXPECT_FALSE(ChannelFileExists(p));
        for (auto &client : c)
            EXPECT_TRUE(WaitFor([&] { return !Send(client.q, "x"); }));
    }
}

} // namespace
