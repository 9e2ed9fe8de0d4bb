// The client that tests/dlt_check.sh runs against a private DLT daemon. It
// goes through the public interface (and looks into the handle only to see
// that its queue lost the service) and writes a fixed series of records on
// the library's context, with a service of its own on the endpoint (a thread
// on PipeQ_Listen) for the part that needs one:
//   1. creation without a service (it fails);
//   2. service up: creation, then kbt_SetDevName (a request that is sent);
//      a forked child registers context "KFRK", which DLT refuses there: it
//      gets -1 and its records go to standard error only;
//   3. a debug record on the library's context (dropped at level 4);
//   4. service down: kbt_GetDevName (a request that fails), an assertion
//      record, kbt_DelHdl (its announcement fails);
//   5. "level?" on standard output, then warning records "Level probe" until
//      one no longer passes (the checker lowers the context's level to 2
//      through the daemon meanwhile);
//   6. creation without a service again: only its error records pass.
// Standard output names what the checker cannot know in advance:
// "cb=0x..", "hdl=0x..", "probes=N". Exit code 0 when every step behaved.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BtLibHdl.h"
#include "kbt.h"
#include "kdlt.h"
#include "pipeq.h"

namespace {

constexpr const char *kEndpoint = "ipc:///tmp/kbt_ipc";

std::atomic<long> g_passed{0};

void CountSink(void *, const kdlt_Record *rec) {
    if (std::strcmp(rec->ctx_id, "KRBT") == 0) g_passed.fetch_add(1);
}

// The service side: takes every item and keeps the handle word of the
// creation announcement (message 2: header of three words, zero, handle).
class Service {
public:
    bool Start() {
        if (!PipeQ_Listen(&queue_, kEndpoint, 0, &fd_, 0, 0)) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        PipeQ_Del(&queue_);
    }
    uint32_t WaitHdlWord() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (hdl_word_.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return hdl_word_.load();
    }

private:
    void Run() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char item[PIPEQ_ITEM_MAX];
            uint32_t len = 0, peer = 0, id = 0, word = 0;
            while (PipeQ_RecvItem(queue_, item, sizeof item, &len, &peer) && len > 0) {
                if (len < 20) continue;
                std::memcpy(&id, item, 4);
                std::memcpy(&word, item + 16, 4);
                if (id == 2) hdl_word_.store(word);
            }
        }
    }

    PipeQ *queue_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> hdl_word_{0};
};

// In a forked child libdlt takes no registrations.
bool ChildRegistrationFails() {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int ctx = kdlt_RegContext("KFRK", "forked child", 4, 1);
        kdlt_Log(ctx, KDLT_LEVEL_ERROR, 0, "dlt_client", "child", __LINE__, "Child record");
        _exit(ctx == -1 ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Fail(const char *what) {
    std::fprintf(stderr, "dlt_client: %s\n", what);
    return 1;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kdlt_SetSink(CountSink, nullptr);

    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    std::printf("cb=0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&cb)));

    // 1.
    if (kbt_CreatHdl(1, &cb) != nullptr) return Fail("creation without a service succeeded");

    // 2.
    Service svc;
    if (!svc.Start()) return Fail("cannot listen on the endpoint");
    BtLibHdl *hdl = kbt_CreatHdl(1, &cb);
    if (hdl == nullptr) return Fail("creation failed");
    const uint32_t word = svc.WaitHdlWord();
    if (word == 0) return Fail("the service saw no creation announcement");
    std::printf("hdl=0x%x\n", static_cast<unsigned>(word));
    if (kbt_SetDevName(hdl, "dlt-check", 0x51) != BT_OK) return Fail("kbt_SetDevName failed");
    if (!ChildRegistrationFails()) return Fail("the forked child's registration did not fail");

    // 3. The same identifier gives the library's context word.
    const int ctx = kdlt_RegContext("KRBT", "Korrin Bt ctx", 4, 1);
    if (ctx < 0) return Fail("no context word");
    kdlt_Log(ctx, KDLT_LEVEL_DEBUG, 0, "dlt_client", "main", __LINE__, "Debug record");

    // 4. A send fails for certain only once the handle's queue has noticed
    // that the service is gone.
    svc.Stop();
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (PipeQ_IsConnected(hdl->QueueHdl) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (kbt_GetDevName(hdl, 0x52) != BT_ERR_FAIL) return Fail("kbt_GetDevName did not fail");
    kdlt_AssertException(ctx, "dlt_client", "main", __LINE__, 0);
    if (kbt_DelHdl(&hdl) != BT_OK) return Fail("kbt_DelHdl failed");

    // 5.
    std::printf("level?\n");
    long probes = 0;
    bool lowered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const long before = g_passed.load();
        kdlt_Log(ctx, KDLT_LEVEL_WARN, 0, "dlt_client", "main", __LINE__, "Level probe");
        if (g_passed.load() == before) {
            lowered = true;
            break;
        }
        ++probes;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("probes=%ld\n", probes);
    if (!lowered) return Fail("the context's level never changed");

    // 6.
    if (kbt_CreatHdl(1, &cb) != nullptr) return Fail("creation without a service succeeded");
    kdlt_SetSink(nullptr, nullptr);
    std::printf("done\n");
    return 0;
}
