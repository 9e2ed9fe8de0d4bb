// No request waits behind another's send, and the loop thread never waits
// for a sender; a full in-flight table refuses before anything is sent. The
// service is a child process (this program started again in a role):
//
//   "deaf:<path>"   takes the handle's announcement, then never reads again
//                   and sends FtpStateInd with a rising state every 2 ms, so
//                   that the library's sends fill the queue and wait for
//                   room while the service's messages keep coming;
//   "silent:<path>" reads every request, appends its Id and Ctx to <path>
//                   and never answers.
//
// Each writes "<path>.ready" once it listens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BtLibHdl.h"
#include "InFlight.h"
#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

constexpr const char *kRoleVar = "KBT_SENDWAIT_ROLE";

int RunDeaf(const std::string &path) {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, KBT_ENDPOINT, 0, &fd, 0, 0) == 0) return 2;
    { std::ofstream ready(path + ".ready"); }
    unsigned char buf[PIPEQ_ITEM_MAX];
    uint32_t word = 0, peer = 0;
    while (word == 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        uint32_t len = 0, from = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, &from) != 0 && len != 0) {
            uint32_t id = 0;
            std::memcpy(&id, buf, 4);
            if (id == 2 && len >= 20) {
                std::memcpy(&word, buf + 16, 4);
                peer = from;
            }
        }
    }
    for (uint32_t n = 1;; ++n) {
        const uint32_t ftp[6] = {22, 3, 12, word, 0, n};
        PipeQ_SendItem(q, ftp, sizeof ftp, peer);
        usleep(2000);
    }
}

int RunSilent(const std::string &path) {
    PipeQ *q = nullptr;
    int fd = -1;
    if (PipeQ_Listen(&q, KBT_ENDPOINT, 0, &fd, 0, 0) == 0) return 2;
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return 3;
    { std::ofstream ready(path + ".ready"); }
    unsigned char buf[PIPEQ_ITEM_MAX];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
        uint32_t len = 0, from = 0;
        while (PipeQ_RecvItem(q, buf, sizeof buf, &len, &from) != 0 && len != 0) {
            uint32_t rec[2] = {0, 0};
            std::memcpy(&rec[0], buf, 4);
            if (len >= 20) std::memcpy(&rec[1], buf + 16, 4);
            if (write(out, rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) return 4;
        }
    }
}

const int kChildRole = [] {
    const char *role = std::getenv(kRoleVar);
    if (role == nullptr) return 0;
    const std::string r = role;
    if (r.rfind("deaf:", 0) == 0) _exit(RunDeaf(r.substr(5)));
    if (r.rfind("silent:", 0) == 0) _exit(RunSilent(r.substr(7)));
    _exit(127);
}();

class Peer {
public:
    explicit Peer(const std::string &role) : path_("/tmp/sendwait." + role) {
        pid_ = SpawnSelf(kRoleVar, role + ":" + path_);
        struct stat st;
        ready_ = WaitFor([&] { return stat((path_ + ".ready").c_str(), &st) == 0; });
    }
    ~Peer() { End(); }
    bool ready() const { return ready_; }
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        WaitExit(pid_);
        pid_ = -1;
    }
    // The (Id, Ctx) pairs the silent peer received.
    std::vector<std::pair<uint32_t, uint32_t>> Items() const {
        std::vector<std::pair<uint32_t, uint32_t>> items;
        std::ifstream in(path_, std::ios::binary);
        uint32_t rec[2];
        while (in.read(reinterpret_cast<char *>(rec), sizeof rec))
            items.emplace_back(rec[0], rec[1]);
        return items;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The call of thread A in progress: its number, 0 between calls.
std::atomic<uint32_t> g_current{0};
std::mutex g_mu;
std::vector<uint32_t> g_during; // g_current at each FtpStateCb

// While one thread's request waits for room (the service reads nothing),
// the loop thread still takes and dispatches the service's messages (their
// state is kept, their callbacks come), and a refusal on another thread
// returns at once. Before, the dispatcher waited for the handle's lock that
// the sender held through its wait, so the service's own bounded sends ran
// out and its messages were lost, and the refusal waited for the lock too.
TEST(SendWait, TheLoopAndARefusalDoNotWaitForAnotherThreadsSend) {
    KBT_REQUIRE_SANDBOX();
    Peer peer("deaf");
    ASSERT_TRUE(peer.ready());
    SysCallback cb = EmptyCallbacks();
    cb.FtpStateCb = [](BtLibHdl *, int, int) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_during.push_back(g_current.load());
    };
    // No exclusive control: kbt_SetScanMode is refused without a send.
    BtLibHdl *hdl = CreateHdl(0, &cb);
    ASSERT_NE(hdl, nullptr);
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            kbt_OnceLoop(hdl, 20);
    });
    ASSERT_TRUE(WaitFor([&] { return kbt_GetFtpState(hdl) > 0; }));

    // Thread A fills the queue; its last call waits for room and fails.
    std::atomic<uint32_t> failing{0};
    std::thread sender([&] {
        std::vector<uint8_t> data(3072, 0x5a);
        for (uint32_t call = 1; call < 200000; ++call) {
            g_current = call;
            const BtRet r = kbt_SppSend(hdl, data.data(), static_cast<uint32_t>(data.size()), call);
            g_current = 0;
            if (r != BT_OK) {
                failing = call;
                return;
            }
        }
    });
    // Thread B: refusals, each noting whether one call of A spanned it.
    std::vector<uint32_t> spanned;
    while (failing == 0) {
        const uint32_t before = g_current.load();
        const BtRet r = kbt_SetScanMode(hdl, 1, 7);
        const uint32_t after = g_current.load();
        ASSERT_EQ(r, BT_ERR_NOT_EXCLUSIVE);
        if (before != 0 && before == after) spanned.push_back(before);
    }
    sender.join();
    const uint32_t waited = failing.load();
    ASSERT_NE(waited, 0u) << "the deaf service's queue never filled";
    const size_t dispatched = [&] {
        std::lock_guard<std::mutex> lock(g_mu);
        size_t n = 0;
        for (uint32_t c : g_during)
            n += c == waited ? 1 : 0;
        return n;
    }();
    size_t refused = 0;
    for (uint32_t c : spanned)
        refused += c == waited ? 1 : 0;
    // Several, so that a message or refusal slipping in between the end of
    // the wait and the end of the call cannot pass for it.
    EXPECT_GE(dispatched, 3u) << "messages dispatched during the send's wait";
    EXPECT_GE(refused, 3u) << "refusals made during the send's wait";
    RecordProperty("dispatched_during_wait", static_cast<int>(dispatched));
    RecordProperty("refused_during_wait", static_cast<int>(refused));
    stop = true;
    loop.join();
    peer.End();
    kbt_DelHdl(&hdl);
}

std::atomic<int> g_failed{0};

// With the in-flight table full, a request with an answer is refused before
// anything is sent (BT_ERR_FAIL and a record), so that BT_OK always means one
// outcome: when the link is lost every BT_OK request gets its failure.
TEST(SendWait, AFullInFlightTableRefusesBeforeSending) {
    KBT_REQUIRE_SANDBOX();
    Peer peer("silent");
    ASSERT_TRUE(peer.ready());
    LogCapture logs;
    SysCallback cb = EmptyCallbacks();
    cb.GetDevNameCb = [](BtLibHdl *, const char *, int result, uint32_t) {
        if (result == BT_ERR_FAIL) ++g_failed;
    };
    BtLibHdl *hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    for (uint32_t i = 0; i < kbt::kInFlightMax; ++i)
        ASSERT_EQ(kbt_GetDevName(hdl, i), BT_OK) << i;
    logs.clear();
    EXPECT_EQ(kbt_GetDevName(hdl, 0xF001), BT_ERR_FAIL);
    EXPECT_EQ(kbt_GetDevName(hdl, 0xF002), BT_ERR_FAIL);
    EXPECT_EQ(logs.count("InFlight Full,Id=14,Ctx=0xf001", KDLT_LEVEL_ERROR), 1u);
    EXPECT_EQ(logs.count("InFlight Full,Id=14,Ctx=0xf002", KDLT_LEVEL_ERROR), 1u);
    EXPECT_EQ(logs.count("SendMsg Error"), 0u);
    // A request without an answer still goes.
    EXPECT_EQ(kbt_SppConnect(hdl, "00:11:22:33:44:55", 0xF003), BT_OK);
    ASSERT_TRUE(WaitFor([&] {
        const auto items = peer.Items();
        return !items.empty() && items.back().first == 26;
    }));
    size_t names = 0;
    for (const auto &item : peer.Items()) {
        if (item.first != 14) continue;
        EXPECT_LT(item.second, kbt::kInFlightMax);
        ++names;
    }
    EXPECT_EQ(names, kbt::kInFlightMax);
    // The service dies: every request that returned BT_OK fails once.
    peer.End();
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return g_failed.load() == static_cast<int>(kbt::kInFlightMax); }, 10000));
    int up = 1;
    kbt_GetLinkState(hdl, &up, nullptr);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(g_failed.load(), static_cast<int>(kbt::kInFlightMax));
    kbt_DelHdl(&hdl);
}

} // namespace
