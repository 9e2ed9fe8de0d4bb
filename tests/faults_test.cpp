// Faults of the service and of the transport, over the real nanomsg queue:
// no service at creation, a service that ends (released or killed) while
// several threads make requests, a service that comes back, a peer that
// sends faster than the application consumes, a peer that never reads, and
// a second service on the same endpoint. Services that end or stall run in
// child processes (this program started again in a role), so that ending
// them is what it is on the terminal: a process going away or stopping.
#include <dirent.h>
#include <fcntl.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BtLibHdl.h"
#include "kbt_test.h"
#include "recorder.h"
#include "sys.h"

extern char **environ;

using namespace kbttest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kRoleVar = "KBT_FAULTS_ROLE";
constexpr uint32_t kSppSend = 19;
constexpr int kNoHangMs = 10000; // far above every bound of the transport

long MsSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

size_t OpenFds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        ++n;
    if (d != nullptr) closedir(d);
    return n;
}

// ---- The service in a child process ----
//
// "service:<path>" listens on the endpoint, writes "<path>.ready" once it
// does, and appends one record per item received to <path> (Id and the first
// two payload words, which are Hdl and Ctx in an SppSendReq), written before
// anything else happens with the item, so that a kill leaves every record of
// an item it took whole. It answers every SppSendReq with an SppSendRsp. On
// SIGTERM it takes what is waiting, writes its loss count to "<path>.lost",
// releases the queue and exits 0. "notify-service:<path>" also answers each
// CreatHdlReq with the state a service reports to a new handle: BtStateInd
// (BtState 1, versions "v1" and "v2"), SppStateInd 2 and FtpStateInd 3.

struct Received {
    uint32_t id;
    uint32_t word0;
    uint32_t word1;
};
static_assert(sizeof(Received) == 12, "records are three words");

volatile sig_atomic_t g_term = 0;

int RunChildService(const std::string &path, bool notify) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) { g_term = 1; };
    sigaction(SIGTERM, &sa, nullptr);

    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, KBT_ENDPOINT, 0, &fd, 0, 0) == 0) return 2;
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return 3;
    { std::ofstream ready(path + ".ready"); }
    unsigned char buf[PIPEQ_ITEM_MAX];
    auto drain = [&] {
        for (;;) {
            uint32_t len = 0, peer = 0;
            if (PipeQ_RecvItem(q, buf, sizeof buf, &len, &peer) == 0 || len == 0) return;
            Received r{0, 0, 0};
            std::memcpy(&r.id, buf, std::min<size_t>(4, len));
            if (len >= 16) std::memcpy(&r.word0, buf + 12, 4);
            if (len >= 20) std::memcpy(&r.word1, buf + 16, 4);
            if (write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
            if (r.id == 2 && notify) {
                const uint32_t word = r.word1;
                std::vector<uint8_t> bt(12 + 524, 0);
                const uint32_t bt_hdr[3] = {1, 3, 524};
                std::memcpy(bt.data(), bt_hdr, 12);
                std::memcpy(bt.data() + 12, &word, 4);
                std::memcpy(bt.data() + 12 + 4, "v1", 2);
                std::memcpy(bt.data() + 12 + 260, "v2", 2);
                const uint32_t on = 1;
                std::memcpy(bt.data() + 12 + 520, &on, 4);
                PipeQ_SendItem(q, bt.data(), static_cast<uint32_t>(bt.size()), peer);
                const uint32_t spp[6] = {21, 3, 12, word, 0, 2};
                PipeQ_SendItem(q, spp, sizeof spp, peer);
                const uint32_t ftp[6] = {22, 3, 12, word, 0, 3};
                PipeQ_SendItem(q, ftp, sizeof ftp, peer);
            }
            if (r.id == kSppSend) {
                // SppSendRsp: Result, Value, Hdl, Ctx.
                uint32_t rsp[7] = {kSppSend, 2, 16, 0, len - 24, r.word0, r.word1};
                PipeQ_SendItem(q, rsp, sizeof rsp, peer);
            }
        }
    };
    while (!g_term) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        drain();
    }
    drain();
    uint32_t lost = ~0u;
    PipeQ_GetItemPathLose(q, &lost);
    { std::ofstream(path + ".lost") << lost; }
    PipeQ_Del(&q);
    close(out);
    return 0;
}

// "listen": a second service that tries the endpoint. Exits 0 when it was
// refused with the record "Listen error", 1 when it got the endpoint.
int RunChildListen() {
    struct Seen {
        std::atomic<bool> listen_error{false};
    } seen;
    kdlt_SetSink(
        [](void *user, const kdlt_Record *rec) {
            if (rec->text != nullptr && std::strcmp(rec->text, "Listen error") == 0)
                static_cast<Seen *>(user)->listen_error = true;
        },
        &seen);
    PipeQ *q = nullptr;
    int fd = -1;
    const int got = kbt_Listen(&q, KBT_ENDPOINT, &fd);
    kdlt_SetSink(nullptr, nullptr);
    if (got != 0) {
        PipeQ_Del(&q);
        return 1;
    }
    return seen.listen_error ? 0 : 2;
}

// "noaccept:<ready>": listens on the endpoint with the smallest backlog and
// never accepts, like a service that is hung or still starting; writes the
// file ready once it listens.
int RunChildNoAccept(const std::string &ready) {
    unlink(KBT_ENDPOINT + 6);
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", KBT_ENDPOINT + 6);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 0) != 0)
        return 2;
    { std::ofstream out(ready); }
    for (;;)
        pause();
}

// "die-on-announce:<path>": listens, and on the first announcement of a
// handle (message 2) appends the monotonic clock's reading in ms to <path>
// and dies at once, without releasing its queue.
int RunChildDieOnAnnounce(const std::string &path) {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, KBT_ENDPOINT, 0, &fd, 0, 0) == 0) return 2;
    unsigned char buf[PIPEQ_ITEM_MAX];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        uint32_t len = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, nullptr) != 0 && len >= 4) {
            uint32_t id = 0;
            std::memcpy(&id, buf, 4);
            if (id != 2) continue;
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            std::ofstream(path, std::ios::app)
                << (static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) << "\n";
            _exit(0);
        }
    }
}

// A child is this program started again with kRoleVar set; it plays its role
// before the test framework starts. A fresh image keeps the parent's
// transport threads out of it.
const int kChildRole = [] {
    const char *role = std::getenv(kRoleVar);
    if (role == nullptr) return 0;
    const std::string r = role;
    if (r.rfind("service:", 0) == 0) _exit(RunChildService(r.substr(8), false));
    if (r.rfind("notify-service:", 0) == 0) _exit(RunChildService(r.substr(15), true));
    if (r == "listen") _exit(RunChildListen());
    if (r.rfind("noaccept:", 0) == 0) _exit(RunChildNoAccept(r.substr(9)));
    if (r.rfind("die-on-announce:", 0) == 0) _exit(RunChildDieOnAnnounce(r.substr(16)));
    _exit(127);
}();

pid_t Spawn(const std::string &role) { return SpawnSelf(kRoleVar, role); }

// A service process and what it received.
class ChildService {
public:
    explicit ChildService(const char *role = "service:")
        : path_("/tmp/faults-service." + std::to_string(++count_)) {
        pid_ = Spawn(role + path_);
        struct stat st;
        ready_ = WaitFor([&] { return stat((path_ + ".ready").c_str(), &st) == 0; });
    }
    ~ChildService() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitExit(pid_);
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Ends the process: SIGTERM lets it release its queue, SIGKILL does not.
    int End(int sig) {
        kill(pid_, sig);
        const int status = WaitExit(pid_);
        pid_ = -1;
        return status;
    }
    std::vector<Received> Items() const {
        std::vector<Received> items;
        std::ifstream in(path_, std::ios::binary);
        Received r;
        while (in.read(reinterpret_cast<char *>(&r), sizeof r))
            items.push_back(r);
        return items;
    }
    size_t Count(uint32_t id) const {
        size_t n = 0;
        for (const auto &r : Items())
            if (r.id == id) ++n;
        return n;
    }
    // The loss count the service wrote when it was released (~0 when none).
    uint32_t Lost() const {
        std::ifstream in(path_ + ".lost");
        uint32_t lost = ~0u;
        in >> lost;
        return lost;
    }

private:
    static inline int count_ = 0;
    std::string path_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Runs kbt_OnceLoop turns on a handle in a thread of its own.
class LoopThread {
public:
    explicit LoopThread(BtLibHdl *hdl)
        : thread_([this, hdl] {
              while (!stop_)
                  kbt_OnceLoop(hdl, 20);
          }) {}
    ~LoopThread() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs fn on a thread of its own and waits at most timeout_ms for it. A call
// that never returns leaves the thread running; the caller then fails the
// test and ends the process, since nothing can take the handle back.
bool ReturnsWithin(const std::function<void()> &fn, int timeout_ms) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, fn] {
        fn();
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mu);
    return shared->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return shared->done; });
}

#define EXPECT_RETURNS_WITHIN(ms, ...)                                                             \
    do {                                                                                           \
        if (!ReturnsWithin([&] { __VA_ARGS__; }, (ms))) {                                          \
            ADD_FAILURE() << "call did not return within " << (ms) << " ms: " #__VA_ARGS__;        \
            std::fflush(nullptr);                                                                  \
            std::_Exit(1);                                                                         \
        }                                                                                          \
    } while (0)

// ---- No service ----

TEST(Faults, NoServiceAtCreationGivesNullPromptly) {
    KBT_REQUIRE_SANDBOX();
    LogCapture logs;
    SysCallback cb = EmptyCallbacks();
    // The transport starts its own threads and descriptors with the first
    // socket; they stay for the life of the process.
    EXPECT_EQ(kbt_CreatHdl(1, &cb), nullptr);
    const size_t fds = OpenFds();

    struct Case {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"nothing at the endpoint", [] {}},
        {"a socket file left by a service that died",
         [] {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr;
             std::memset(&addr, 0, sizeof addr);
             addr.sun_family = AF_UNIX;
             std::strcpy(addr.sun_path, "/tmp/kbt_ipc");
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
             close(s);
         }},
        {"a plain file in place of the socket", [] { std::ofstream("/tmp/kbt_ipc") << "x"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink("/tmp/kbt_ipc");
        c.plant();
        logs.clear();
        const auto start = Clock::now();
        EXPECT_EQ(kbt_CreatHdl(1, &cb), nullptr);
        EXPECT_LT(MsSince(start), kNoHangMs);
        const auto records = logs.records();
        long connect_error = -1, creation_error = -1;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto &r = records[i];
            if (r.text == "Connect error" && r.func == "kbt_Connect" && r.level == KDLT_LEVEL_ERROR)
                connect_error = static_cast<long>(i);
            if (r.text == "Connect Error" && r.func == "kbt_CreatHdlWithPoll" &&
                r.level == KDLT_LEVEL_ERROR)
                creation_error = static_cast<long>(i);
        }
        EXPECT_GE(connect_error, 0);
        EXPECT_GT(creation_error, connect_error);
        // Nothing of the failed creation stays behind.
        EXPECT_EQ(OpenFds(), fds);
    }

    // The endpoint is not harmed for a service that comes later.
    unlink("/tmp/kbt_ipc");
    TestService svc;
    ASSERT_TRUE(svc.listening());
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    EXPECT_TRUE(svc.waitFrame(2).has_value());
    kbt_DelHdl(&hdl);
}

// ---- The service ends while requests are being made ----

enum class End { kReleased, kKilled };

class ServiceEnds : public ::testing::TestWithParam<End> {};

struct Outcome {
    uint32_t ctx;
    BtRet ret;
};

class ServiceRestart : public ::testing::TestWithParam<End> {};

TEST_P(ServiceEnds, NoCallHangsAndOnlyTheNewestQueuedRequestsCanBeMissing) {
    KBT_REQUIRE_SANDBOX();
    constexpr int kHandles = 2;
    constexpr int kThreadsPerHandle = 2;
    constexpr int kFailuresToStop = 20;
    constexpr uint32_t kCap = 60000;
    constexpr size_t kBeforeEnd = 400;

    ChildService svc;
    ASSERT_TRUE(svc.ready());
    LogCapture logs;
    // The Ctx and Result of every answer, in the loop threads: the service's
    // (BT_OK), or the library's for a request in flight when the link went
    // (BT_ERR_FAIL).
    struct Answers {
        std::mutex mu;
        std::vector<std::pair<uint32_t, int>> got;
        size_t size() {
            std::lock_guard<std::mutex> lock(mu);
            return got.size();
        }
    };
    static Answers answers;
    answers.got.clear();
    SysCallback cb = EmptyCallbacks();
    cb.SppSendCb = [](BtLibHdl *, int result, int, uint32_t ctx) {
        std::lock_guard<std::mutex> lock(answers.mu);
        answers.got.emplace_back(ctx, result);
    };

    BtLibHdl *hdls[kHandles];
    std::vector<std::unique_ptr<LoopThread>> loops;
    for (auto &h : hdls) {
        h = CreateHdl(1, &cb);
        ASSERT_NE(h, nullptr);
        loops.push_back(std::make_unique<LoopThread>(h));
    }

    std::vector<std::vector<Outcome>> outcomes(kHandles * kThreadsPerHandle);
    std::vector<long> slowest(outcomes.size(), 0);
    std::vector<char> stopped_by_failures(outcomes.size(), 0);
    std::vector<std::thread> senders;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int hi = 0; hi < kHandles; ++hi)
        for (int t = 0; t < kThreadsPerHandle; ++t)
            senders.emplace_back([&, hi, t] {
                const size_t slot = static_cast<size_t>(hi * kThreadsPerHandle + t);
                int failures_in_a_row = 0;
                for (uint32_t i = 0; i < kCap && Clock::now() < deadline; ++i) {
                    const uint32_t ctx =
                        (static_cast<uint32_t>(hi) << 24) | (static_cast<uint32_t>(t) << 16) | i;
                    // Items of three sizes, each carrying its own Ctx.
                    uint8_t data[64 + 2 * 700];
                    const uint32_t len = 64 + (i % 3) * 700;
                    std::memset(data, static_cast<int>(i), sizeof data);
                    std::memcpy(data, &ctx, sizeof ctx);
                    const auto start = Clock::now();
                    const BtRet r = kbt_SppSend(hdls[hi], data, len, ctx);
                    slowest[slot] = std::max(slowest[slot], MsSince(start));
                    outcomes[slot].push_back({ctx, r});
                    failures_in_a_row = r == BT_OK ? 0 : failures_in_a_row + 1;
                    if (failures_in_a_row == kFailuresToStop) {
                        stopped_by_failures[slot] = 1;
                        return;
                    }
                }
            });

    ASSERT_TRUE(WaitFor([&] { return svc.Count(kSppSend) >= kBeforeEnd; }, 30000));
    const bool released = GetParam() == End::kReleased;
    EXPECT_EQ(svc.End(released ? SIGTERM : SIGKILL), released ? 0 : 128 + SIGKILL);
    for (auto &s : senders)
        s.join();

    // Every thread saw the end, and no call waited anywhere near a hang.
    for (size_t slot = 0; slot < outcomes.size(); ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_TRUE(stopped_by_failures[slot] != 0);
        EXPECT_LT(slowest[slot], kNoHangMs);
    }

    // Each failed request wrote "Msg Send Err" and then "SendMsg Error";
    // each queued one "Req Send Done" and its own record.
    size_t ok = 0, failed = 0;
    for (const auto &thread : outcomes)
        for (const auto &o : thread) {
            ASSERT_TRUE(o.ret == BT_OK || o.ret == BT_ERR_FAIL) << o.ret;
            (o.ret == BT_OK ? ok : failed)++;
        }
    size_t send_err = 0, request_err = 0, send_done = 0, request_info = 0;
    long open_errors = 0;
    for (const auto &r : logs.records()) {
        if (r.text == "Msg Send Err,Id=19,Type=1") {
            ++send_err;
            ++open_errors;
        } else if (r.text == "SendMsg Error" && r.func == "kbt_SppSend") {
            ++request_err;
            // Never a request's error without its send's error before it.
            EXPECT_GT(open_errors--, 0);
        } else if (r.text == "Req Send Done,Id=19,Type=1") {
            ++send_done;
        } else if (r.func == "kbt_SppSend" && r.text.rfind("SppSend,Hdl=", 0) == 0) {
            ++request_info;
        }
    }
    EXPECT_EQ(send_err, failed);
    EXPECT_EQ(request_err, failed);
    EXPECT_EQ(send_done, ok);
    EXPECT_EQ(request_info, ok);

    // What the service received: only requests reported queued, each once,
    // each on its own handle, and for every thread exactly the first of its
    // queued requests in their order. Requests still on their way when the
    // service ended can be missing at the end; a gap before them would be a
    // loss the transport should have seen.
    std::map<uint32_t, uint32_t> word_of_handle;
    for (int hi = 0; hi < kHandles; ++hi)
        word_of_handle[static_cast<uint32_t>(hi)] = hdls[hi]->HdlWord;
    std::vector<std::vector<uint32_t>> received(outcomes.size());
    std::set<uint32_t> seen;
    for (const auto &r : svc.Items()) {
        if (r.id != kSppSend) continue;
        const uint32_t hi = r.word1 >> 24, t = (r.word1 >> 16) & 0xff;
        ASSERT_LT(hi, static_cast<uint32_t>(kHandles));
        ASSERT_LT(t, static_cast<uint32_t>(kThreadsPerHandle));
        EXPECT_EQ(r.word0, word_of_handle[hi]);
        EXPECT_TRUE(seen.insert(r.word1).second) << "twice: " << std::hex << r.word1;
        received[hi * kThreadsPerHandle + t].push_back(r.word1);
    }
    size_t unconfirmed = 0;
    for (size_t slot = 0; slot < outcomes.size(); ++slot) {
        std::vector<uint32_t> queued;
        for (const auto &o : outcomes[slot])
            if (o.ret == BT_OK) queued.push_back(o.ctx);
        ASSERT_LE(received[slot].size(), queued.size()) << slot;
        EXPECT_TRUE(std::equal(received[slot].begin(), received[slot].end(), queued.begin()))
            << "thread " << slot << ": what arrived is not the start of what was queued";
        unconfirmed += queued.size() - received[slot].size();
    }
    if (released) {
        EXPECT_EQ(svc.Lost(), 0u);
    }

    // Every queued request gets one outcome: the service's answer, which
    // tells that it was received, or BT_ERR_FAIL from the library once the
    // loop threads learned that the link was lost; a failed request gets
    // none.
    EXPECT_TRUE(WaitFor([&] { return answers.size() >= ok; }, 10000));
    for (auto &l : loops)
        l->Stop();
    std::set<uint32_t> queued_ctxs;
    for (const auto &thread : outcomes)
        for (const auto &o : thread)
            if (o.ret == BT_OK) queued_ctxs.insert(o.ctx);
    std::map<uint32_t, int> outcome_of;
    for (const auto &a : answers.got) {
        EXPECT_TRUE(outcome_of.emplace(a.first, a.second).second)
            << "twice: " << std::hex << a.first;
        EXPECT_EQ(queued_ctxs.count(a.first), 1u) << "never queued: " << std::hex << a.first;
        if (a.second == BT_OK) {
            EXPECT_EQ(seen.count(a.first), 1u) << std::hex << a.first;
        } else {
            EXPECT_EQ(a.second, BT_ERR_FAIL);
        }
    }
    EXPECT_EQ(outcome_of.size(), queued_ctxs.size());

    // The handles are still there to be deleted, promptly.
    for (auto &h : hdls) {
        const auto start = Clock::now();
        EXPECT_EQ(kbt_DelHdl(&h), BT_OK);
        EXPECT_LT(MsSince(start), kNoHangMs);
    }
    RecordProperty("requests_queued", static_cast<int>(ok));
    RecordProperty("requests_failed", static_cast<int>(failed));
    RecordProperty("received", static_cast<int>(seen.size()));
    RecordProperty("unconfirmed_at_end", static_cast<int>(unconfirmed));
    size_t by_service = 0;
    for (const auto &a : answers.got)
        by_service += a.second == BT_OK ? 1 : 0;
    RecordProperty("answers", static_cast<int>(by_service));
    RecordProperty("failed_on_loss", static_cast<int>(answers.got.size() - by_service));
    RecordProperty("slowest_call_ms",
                   static_cast<int>(*std::max_element(slowest.begin(), slowest.end())));
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceEnds, ::testing::Values(End::kReleased, End::kKilled),
                         [](const auto &info) {
                             return info.param == End::kReleased ? "Released" : "Killed";
                         });

// ---- The service comes back ----

TEST_P(ServiceRestart, InFlightRequestsFailOnceAndTheNextServiceHearsOfTheHandleFirst) {
    KBT_REQUIRE_SANDBOX();
    const bool released = GetParam() == End::kReleased;
    LogCapture logs;
    Recorder rec;
    SysCallback cb = rec.table();
    ChildService first("notify-service:");
    ASSERT_TRUE(first.ready());
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    const uint32_t word = hdl->HdlWord;
    char ver1[256], ver2[256];
    ASSERT_TRUE(LoopUntil(hdl, [&] {
        return kbt_GetState(hdl) == 1 && kbt_GetSppState(hdl) == 2 && kbt_GetFtpState(hdl) == 3 &&
               kbt_GetBtVerInfo(hdl, ver1, sizeof ver1, ver2, sizeof ver2) == BT_OK;
    }));

    // An open sequence up to its request and requests of five more kinds
    // that the service never answers, and an SPP connection request (which
    // has no answer message).
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 0x10), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] { return first.Count(4) == 1; }));
    ASSERT_EQ(kbt_SetDevName(hdl, "name", 0x11), BT_OK);
    ASSERT_EQ(kbt_GetDevName(hdl, 0x12), BT_OK);
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x13), BT_OK);
    ASSERT_EQ(kbt_GetPairRecord(hdl, 0x15), BT_OK);
    ASSERT_EQ(kbt_Close(hdl, 0x16), BT_OK);
    ASSERT_EQ(kbt_SppConnect(hdl, "00:11:22:33:44:55", 0x14), BT_OK);
    ASSERT_TRUE(WaitFor([&] { return first.Count(26) == 1; }));
    const size_t lines_before = rec.count("PortCtrlCb");

    EXPECT_EQ(first.End(released ? SIGTERM : SIGKILL), released ? 0 : 128 + SIGKILL);
    const auto answered = [&] {
        return rec.count("OpenBtCb") + rec.count("SetDevNameCb") + rec.count("GetDevNameCb") +
               rec.count("GetScanModeCb") + rec.count("GetPairRecordCb") + rec.count("CloseBtCb");
    };
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return answered() == 6; }, 5000));
    // Each once, on this (the loop) thread, with BT_ERR_FAIL and its own Ctx.
    EXPECT_EQ(rec.last("OpenBtCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x10}));
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x11}));
    EXPECT_EQ(rec.last("GetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x12}));
    EXPECT_EQ(rec.last("GetDevNameCb")->data, "");
    EXPECT_EQ(rec.last("GetScanModeCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0, 0x13}));
    EXPECT_EQ(rec.last("GetPairRecordCb")->args, (std::vector<long long>{0, BT_ERR_FAIL, 0x15}));
    EXPECT_EQ(rec.last("CloseBtCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x16}));
    for (const Call &c : rec.calls())
        EXPECT_EQ(c.hdl, hdl) << c.slot;

    // Down: the caches are those of a new handle, and a request fails at once.
    int up = -1;
    uint32_t reconnects = 99;
    EXPECT_EQ(kbt_GetLinkState(hdl, &up, &reconnects), BT_OK);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(reconnects, 0u);
    EXPECT_EQ(kbt_GetState(hdl), 0);
    EXPECT_EQ(kbt_GetSppState(hdl), 0);
    EXPECT_EQ(kbt_GetFtpState(hdl), 0);
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, ver1, sizeof ver1, ver2, sizeof ver2), BT_ERR_NO_INFO);
    const auto start = Clock::now();
    EXPECT_EQ(kbt_GetDevName(hdl, 0x21), BT_ERR_FAIL);
    EXPECT_LT(MsSince(start), kNoHangMs);

    // A new service: the handle comes back by itself and announces itself
    // with its own word before anything else.
    TestService second;
    ASSERT_TRUE(second.listening());
    second.onFrame([](TestService &s, const Frame &f) {
        if (f.id() == 14)
            s.send(f.peer, 14, Bytes().i32(0).str("back", 128).u32(f.word(0)).u32(f.word(4)));
    });
    ASSERT_TRUE(LoopUntil(
        hdl,
        [&] {
            kbt_GetLinkState(hdl, &up, &reconnects);
            return up == 1;
        },
        5000));
    EXPECT_EQ(reconnects, 1u);
    EXPECT_EQ(kbt_GetDevName(hdl, 0x31), BT_OK);
    ASSERT_TRUE(LoopUntil(hdl, [&] { return rec.count("GetDevNameCb") == 2; }));
    EXPECT_EQ(rec.last("GetDevNameCb")->args, (std::vector<long long>{BT_OK, 0x31}));
    EXPECT_EQ(rec.last("GetDevNameCb")->data, "back");
    const auto frames = second.frames();
    ASSERT_EQ(frames.size(), 2u) << "nothing replayed, nothing of the outage sent";
    EXPECT_EQ(frames[0].id(), 2u);
    EXPECT_EQ(frames[0].payload_len(), 8u);
    EXPECT_EQ(frames[0].word(0), 0u);
    EXPECT_EQ(frames[0].word(4), word);
    EXPECT_EQ(frames[1].id(), 14u);
    EXPECT_EQ(frames[1].word(4), 0x31u);
    // Only the answers above: none for the request made during the outage, no
    // second one for any request, and no line moved since the loss.
    EXPECT_EQ(answered(), 7u);
    EXPECT_EQ(rec.count("PortCtrlCb"), lines_before);
    EXPECT_EQ(logs.count("Link Lost,Hdl=0x" +
                         [&] {
                             char buf[16];
                             std::snprintf(buf, sizeof buf, "%x", word);
                             return std::string(buf);
                         }() +
                         ",InFlight=6"),
              1u);
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServiceRestart, ::testing::Values(End::kReleased, End::kKilled),
                         [](const auto &info) {
                             return info.param == End::kReleased ? "Released" : "Killed";
                         });

// Runs one turn on each handle until pred() holds.
bool LoopBothUntil(BtLibHdl *a, BtLibHdl *b, const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        kbt_OnceLoop(a, 10);
        kbt_OnceLoop(b, 10);
    }
    return true;
}

int LinkUp(BtLibHdl *h) {
    int up = -1;
    kbt_GetLinkState(h, &up, nullptr);
    return up;
}

TEST(Restart, TwoHandlesAreBothAnnouncedAndTheirAnswersDoNotCross) {
    KBT_REQUIRE_SANDBOX();
    Recorder rec;
    SysCallback cb = rec.table();
    ChildService first;
    ASSERT_TRUE(first.ready());
    BtLibHdl *a = kbt_CreatHdl(1, &cb);
    BtLibHdl *b = kbt_CreatHdl(0, &cb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(first.End(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(LoopBothUntil(
        a, b, [&] { return LinkUp(a) == 0 && LinkUp(b) == 0; }, 5000));

    TestService second;
    ASSERT_TRUE(second.listening());
    second.onFrame([](TestService &s, const Frame &f) {
        if (f.id() == 14)
            s.send(f.peer, 14, Bytes().i32(0).str("n", 128).u32(f.word(0)).u32(f.word(4)));
    });
    ASSERT_TRUE(LoopBothUntil(
        a, b, [&] { return LinkUp(a) == 1 && LinkUp(b) == 1; }, 5000));
    // Each handle's first message on its new channel is its announcement.
    const uint32_t peer_a = second.peerOf(a->HdlWord), peer_b = second.peerOf(b->HdlWord);
    ASSERT_NE(peer_a, 0u);
    ASSERT_NE(peer_b, 0u);
    EXPECT_NE(peer_a, peer_b);
    ASSERT_EQ(kbt_GetDevName(a, 0xA1), BT_OK);
    ASSERT_EQ(kbt_GetDevName(b, 0xB2), BT_OK);
    // The handle without exclusive control still has none.
    EXPECT_EQ(kbt_SetDevName(b, "x", 0xB3), BT_ERR_NOT_EXCLUSIVE);
    ASSERT_TRUE(LoopBothUntil(
        a, b, [&] { return rec.count("GetDevNameCb") == 2; }, 3000));
    std::map<uint32_t, std::vector<uint32_t>> ids_of_peer;
    for (const Frame &f : second.frames())
        ids_of_peer[f.peer].push_back(f.id());
    EXPECT_EQ(ids_of_peer[peer_a], (std::vector<uint32_t>{2, 14}));
    EXPECT_EQ(ids_of_peer[peer_b], (std::vector<uint32_t>{2, 14}));
    for (const Call &c : rec.calls()) {
        ASSERT_EQ(c.slot, "GetDevNameCb");
        EXPECT_EQ(c.args[1], c.hdl == a ? 0xA1 : 0xB2);
        EXPECT_TRUE(c.hdl == a || c.hdl == b);
    }
    kbt_DelHdl(&a);
    kbt_DelHdl(&b);
}

// Deleting a handle whose service is gone, while its kbt_Loop runs on
// another thread: the loop ends and the deletion returns promptly.
TEST(Restart, DeletionDuringAnOutageEndsTheLoopAndReturnsPromptly) {
    KBT_REQUIRE_SANDBOX();
    SysCallback cb = EmptyCallbacks();
    ChildService first;
    ASSERT_TRUE(first.ready());
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    std::atomic<int> loop_result{-1};
    std::thread loop([&] { loop_result = kbt_Loop(hdl); });
    EXPECT_EQ(first.End(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return LinkUp(hdl) == 0; }));
    const auto start = Clock::now();
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
    EXPECT_LT(MsSince(start), kNoHangMs);
    EXPECT_EQ(hdl, nullptr);
    loop.join();
    EXPECT_EQ(loop_result.load(), 1);
}

// A service that listens but never accepts, with its backlog full, while a
// handle reconnects on its loop thread: every attempt fails as a busy
// service without holding the loop, so kbt_StopLoop ends the loop and
// kbt_DelHdl returns.
TEST(Restart, ServiceThatNeverAcceptsLeavesStopLoopAndDelHdlPrompt) {
    KBT_REQUIRE_SANDBOX();
    SysCallback cb = EmptyCallbacks();
    ChildService first;
    ASSERT_TRUE(first.ready());
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    std::atomic<int> loop_result{-1};
    std::thread loop([&] { loop_result = kbt_Loop(hdl); });
    EXPECT_EQ(first.End(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return LinkUp(hdl) == 0; }));

    LogCapture logs;
    const std::string ready = "/tmp/faults-noaccept.ready";
    const pid_t hung = Spawn("noaccept:" + ready);
    struct stat st;
    ASSERT_TRUE(WaitFor([&] { return stat(ready.c_str(), &st) == 0; }));
    // The backlog is filled here, so every attempt of the handle finds it full.
    std::vector<int> held;
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", KBT_ENDPOINT + 6);
    for (int i = 0; i < 64; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            break;
        }
        held.push_back(fd);
    }
    EXPECT_TRUE(WaitFor([&] {
        for (const auto &t : logs.texts())
            if (t.find("is busy: its backlog is full") != std::string::npos) return true;
        return false;
    }));
    EXPECT_RETURNS_WITHIN(kNoHangMs, kbt_StopLoop(hdl); loop.join());
    EXPECT_EQ(loop_result.load(), 1);
    EXPECT_RETURNS_WITHIN(kNoHangMs, kbt_DelHdl(&hdl));
    EXPECT_EQ(hdl, nullptr);
    for (int fd : held)
        close(fd);
    kill(hung, SIGKILL);
    WaitExit(hung);
}

// A service that dies right after each announcement, started again at once
// each time: the back-off does not start over on such short links, so the
// waits between announcements keep growing to the maximum of 1000 ms
// (docs/api.md, "Link state"). Waits never end early, so the bound holds
// on a loaded machine too.
TEST(Restart, BackoffKeepsGrowingWhileEachLinkIsLostRightAfterItsAnnouncement) {
    KBT_REQUIRE_SANDBOX();
    SysCallback cb = EmptyCallbacks();
    const std::string path = "/tmp/faults-announce.times";
    unlink(path.c_str());
    auto lines = [&] {
        std::ifstream in(path);
        std::vector<long long> v;
        for (long long t; in >> t;)
            v.push_back(t);
        return v;
    };
    pid_t pid = Spawn("die-on-announce:" + path);
    BtLibHdl *hdl = nullptr;
    // The service listens once the creation succeeds.
    ASSERT_TRUE(WaitFor([&] { return (hdl = kbt_CreatHdl(1, &cb)) != nullptr; }));
    std::thread loop([&] { kbt_Loop(hdl); });
    constexpr size_t kAnnouncements = 8;
    for (size_t n = 1; n < kAnnouncements; ++n) {
        ASSERT_TRUE(WaitFor([&] { return lines().size() >= n; }, 20000));
        EXPECT_EQ(WaitExit(pid), 0);
        pid = Spawn("die-on-announce:" + path);
    }
    ASSERT_TRUE(WaitFor([&] { return lines().size() >= kAnnouncements; }, 20000));
    EXPECT_EQ(WaitExit(pid), 0);
    const std::vector<long long> t = lines();
    // 50, 100, 200, 400, 800, then 1000 ms at least before each attempt.
    for (size_t n = kAnnouncements - 2; n < kAnnouncements; ++n)
        EXPECT_GE(t[n] - t[n - 1], 1000) << "between announcements " << n << " and " << n + 1;
    kbt_StopLoop(hdl);
    loop.join();
    EXPECT_EQ(kbt_DelHdl(&hdl), BT_OK);
}

// ---- A peer that sends faster than the callbacks consume ----

struct SlowConsumer {
    std::vector<uint32_t> seqs;
    size_t bad = 0;
};
SlowConsumer *g_slow = nullptr;

constexpr size_t kDataLen = 3000;

std::string DataOf(uint32_t seq) {
    std::string s(kDataLen, '\0');
    std::memcpy(&s[0], &seq, 4);
    for (size_t i = 4; i < s.size(); ++i)
        s[i] = static_cast<char>((seq * 131 + i * 7) & 0xff);
    return s;
}

TEST(Faults, PeerFasterThanTheCallbacksLosesNothingAndKeepsTheOrder) {
    KBT_REQUIRE_SANDBOX();
    constexpr uint32_t kMessages = 1200;
    LogCapture logs;
    TestService svc;
    ASSERT_TRUE(svc.listening());
    SlowConsumer slow;
    g_slow = &slow;
    SysCallback cb = EmptyCallbacks();
    cb.SppDataCb = [](BtLibHdl *, const void *data, int len) {
        uint32_t seq = ~0u;
        if (len == static_cast<int>(kDataLen)) std::memcpy(&seq, data, 4);
        if (seq == ~0u || std::memcmp(data, DataOf(seq).data(), kDataLen) != 0) ++g_slow->bad;
        g_slow->seqs.push_back(seq);
        // The application is slow with every message, and now and then it
        // stalls for longer than the peer's send waits.
        std::this_thread::sleep_for(std::chrono::microseconds(seq % 500 == 100 ? 500000 : 300));
    };
    BtLibHdl *hdl = CreateHdl(0, &cb);
    ASSERT_NE(hdl, nullptr);
    const uint32_t word = HdlWordOf(svc);
    const uint32_t peer = svc.peerOf(word);
    ASSERT_NE(peer, 0u);

    // A well-behaved peer: a send that the full queue refused is sent again.
    std::atomic<int> refused{0};
    std::atomic<bool> gave_up{false};
    std::thread peer_thread([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        for (uint32_t seq = 0; seq < kMessages; ++seq) {
            const std::string data = DataOf(seq);
            const Bytes payload =
                Bytes().u32(word).i32(static_cast<int32_t>(kDataLen)).raw(data.data(), data.size());
            while (!svc.send(peer, 20, payload)) {
                ++refused;
                if (Clock::now() > deadline) {
                    gave_up = true;
                    return;
                }
            }
        }
    });
    EXPECT_TRUE(LoopUntil(
        hdl, [&] { return slow.seqs.size() >= kMessages || gave_up; }, 90000));
    peer_thread.join();
    ASSERT_FALSE(gave_up);

    ASSERT_EQ(slow.seqs.size(), kMessages);
    for (uint32_t i = 0; i < kMessages; ++i)
        ASSERT_EQ(slow.seqs[i], i);
    EXPECT_EQ(slow.bad, 0u);
    // The peer really was faster: its queue towards the application filled.
    EXPECT_GE(refused.load(), 1);
    size_t records = 0;
    for (const auto &text : logs.texts()) {
        if (text.rfind("Recv MsgData,", 0) != 0) continue;
        ++records;
        EXPECT_EQ(text, "Recv MsgData,PathLose=0,Id=20");
    }
    EXPECT_EQ(records, kMessages);
    kbt_DelHdl(&hdl);
    g_slow = nullptr;
    RecordProperty("messages", static_cast<int>(kMessages));
    RecordProperty("sends_refused_and_repeated", refused.load());
}

// ---- A peer that never reads ----

TEST(Faults, PeerThatNeverReadsMakesRequestsFailInBoundedTimeAndTheHandleStaysUsable) {
    KBT_REQUIRE_SANDBOX();
    ChildService svc;
    ASSERT_TRUE(svc.ready());
    LogCapture logs;
    static std::atomic<int> answered{0};
    answered = 0;
    SysCallback cb = EmptyCallbacks();
    cb.SppSendCb = [](BtLibHdl *, int, int, uint32_t) { ++answered; };
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    LoopThread loop(hdl);
    ASSERT_TRUE(WaitFor([&] { return svc.Count(2) == 1; }));

    // The service process stops: it reads nothing any more.
    ASSERT_EQ(kill(svc.pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(svc.pid(), &status, WUNTRACED), svc.pid());
    ASSERT_TRUE(WIFSTOPPED(status));

    std::vector<uint8_t> data(3072, 0x5a);
    uint32_t queued = 0;
    BtRet r = BT_OK;
    long failed_ms = 0;
    for (; queued < 100000; ++queued) {
        const auto start = Clock::now();
        r = kbt_SppSend(hdl, data.data(), static_cast<uint32_t>(data.size()), queued);
        if (r != BT_OK) {
            failed_ms = MsSince(start);
            break;
        }
    }
    ASSERT_EQ(r, BT_ERR_FAIL) << "the stopped service's queue never filled";
    ASSERT_GT(queued, 0u);
    // The send waited for room before it gave up, and it did give up.
    EXPECT_GE(failed_ms, 200);
    EXPECT_LT(failed_ms, kNoHangMs);
    const auto texts = logs.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "Msg Send Err,Id=19,Type=1");
    EXPECT_EQ(texts.back(), "SendMsg Error");

    // The lock was released: other threads get the handle, and requests fail
    // again in bounded time rather than waiting for ever.
    for (int i = 0; i < 3; ++i) {
        BtRet again = BT_OK;
        EXPECT_RETURNS_WITHIN(kNoHangMs,
                              again = kbt_SppSend(hdl, data.data(), 16, 0xF0000000u + i));
        EXPECT_EQ(again, BT_ERR_FAIL);
        int state = -1;
        EXPECT_RETURNS_WITHIN(kNoHangMs, state = kbt_GetSppState(hdl));
        EXPECT_EQ(state, 0);
    }

    // Once the service reads again, exactly the requests reported queued
    // arrive, in order, and each is answered; the handle works as before.
    ASSERT_EQ(kill(svc.pid(), SIGCONT), 0);
    ASSERT_TRUE(WaitFor([&] { return svc.Count(kSppSend) >= queued; }, 30000))
        << "the service received " << svc.Count(kSppSend) << " of " << queued
        << " requests; answered " << answered.load() << "; service process state " << [&] {
               // The state letter of /proc/PID/stat (R, S, T, Z ...).
               const std::string stat =
                   ReadFile("/proc/" + std::to_string(svc.pid()) + "/stat").value_or("");
               const size_t paren = stat.rfind(") ");
               return paren == std::string::npos ? std::string("gone") : stat.substr(paren + 2, 1);
           }();
    ASSERT_EQ(kbt_SppSend(hdl, data.data(), 8, 0xABCD), BT_OK);
    ASSERT_TRUE(WaitFor([&] { return svc.Count(kSppSend) == queued + 1; }));
    std::vector<uint32_t> ctxs;
    for (const auto &item : svc.Items())
        if (item.id == kSppSend) ctxs.push_back(item.word1);
    ASSERT_EQ(ctxs.size(), queued + 1);
    for (uint32_t i = 0; i < queued; ++i)
        ASSERT_EQ(ctxs[i], i);
    EXPECT_EQ(ctxs.back(), 0xABCDu);
    EXPECT_TRUE(WaitFor([&] { return answered.load() == static_cast<int>(queued) + 1; }));

    EXPECT_EQ(svc.End(SIGTERM), 0);
    EXPECT_EQ(svc.Lost(), 0u);
    loop.Stop();
    kbt_DelHdl(&hdl);
    RecordProperty("queued_before_full", static_cast<int>(queued));
    RecordProperty("failed_send_ms", static_cast<int>(failed_ms));
}

// ---- A second service on the same endpoint ----

TEST(Faults, SecondServiceProcessIsRefusedAndTheFirstKeepsServing) {
    KBT_REQUIRE_SANDBOX();
    TestService first;
    ASSERT_TRUE(first.listening());
    SysCallback cb = EmptyCallbacks();
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    const uint32_t word = HdlWordOf(first);
    struct stat before;
    ASSERT_EQ(lstat("/tmp/kbt_ipc", &before), 0);

    EXPECT_EQ(WaitExit(Spawn("listen")), 0);

    struct stat after;
    ASSERT_EQ(lstat("/tmp/kbt_ipc", &after), 0);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The existing handle's requests still reach the first service, and new
    // handles are still taken.
    ASSERT_EQ(kbt_SetDevName(hdl, "still", 9), BT_OK);
    auto frame = first.waitFrame(13);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->peer, first.peerOf(word));
    BtLibHdl *another = CreateHdl(0, &cb);
    ASSERT_NE(another, nullptr);
    EXPECT_TRUE(first.waitFrame(2, 3000, 1).has_value());
    kbt_DelHdl(&another);
    kbt_DelHdl(&hdl);
}

} // namespace
