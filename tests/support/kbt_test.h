// Test support: a test service on the endpoint, log capture, payload
// building and loop helpers. Every test that touches the fixed paths (the
// endpoint "/tmp/kbt_ipc", TL.INI, the address file, the serial driver's
// debug directory) starts with KBT_REQUIRE_SANDBOX().
#ifndef KBT_TEST_H
#define KBT_TEST_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kbt.h"
#include "kdlt.h"
#include "pipeq.h"

namespace kbttest {

// True inside the private mount namespace of tests/sandbox.sh.
bool InSandbox();

#define KBT_REQUIRE_SANDBOX()                                                                      \
    do {                                                                                           \
        if (!::kbttest::InSandbox())                                                               \
            GTEST_SKIP() << "needs the private mount namespace of tests/sandbox.sh (run as root "  \
                            "or with user namespaces); the fixed paths are not touched";           \
    } while (0)

// ---- Files ----

// Writes content to a new or truncated file, creating its directories;
// whether all of it was written.
bool WriteFile(const std::filesystem::path &path, const std::string &content);
// The whole content of a file; nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::filesystem::path &path);

// ---- Waiting ----

// Checks pred every 2 ms until it holds or timeout_ms has passed; returns
// pred(). Tests wait with it on the very condition they assert next.
bool WaitFor(const std::function<bool()> &pred, int timeout_ms = 10000);

// ---- Child processes ----

// Starts this test program again with role_var=role added to its
// environment (the child decides what to do from it before main). Under
// user-mode emulation (the armhf build) KBT_EMULATOR names the command that
// runs the program. args follow the program's name on its command line.
// Returns the child's pid, or -1.
pid_t SpawnSelf(const char *role_var, const std::string &role,
                const std::vector<std::string> &args = {});
// The same under another user: setpriv gives the child uid and gid uid and
// no supplementary groups. Needs root. Returns the child's pid, or -1.
pid_t SpawnSelfAs(uid_t uid, const char *role_var, const std::string &role);
// Waits for a child; its exit code, 128 + the signal that ended it, or -1.
int WaitExit(pid_t pid);

// A second, unprivileged user (nobody/nogroup) for tests that plant entries
// or processes as another user.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Exit code of a child that could not become the other user.
constexpr int kNoOtherUser = 77;

// Runs plant in a child that has become kNobody (umask 0, so what it makes
// is as open as it asks). Returns 0 when plant returned 0, kNoOtherUser when
// no such user can be had here, or plant's errno.
int AsOtherUser(const std::function<int()> &plant);

#define PLANT_AS_OTHER_USER(fn)                                                                    \
    do {                                                                                           \
        const int planted_ = ::kbttest::AsOtherUser(fn);                                           \
        if (planted_ == ::kbttest::kNoOtherUser)                                                   \
            GTEST_SKIP() << "no second user can be had here (setresuid to 65534 refused, for "     \
                            "instance a user namespace that maps only root)";                      \
        ASSERT_EQ(planted_, 0) << "planting as user 65534 failed";                                 \
    } while (0)

// ---- Log capture ----

struct Record {
    int level;
    std::string file;
    std::string func;
    int line;
    std::string text;
};

// Installs a kdlt sink for its lifetime and keeps every record, in order.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    std::vector<std::string> texts() const;
    // Number of records with this exact text (and level, when level >= 0).
    size_t count(const std::string &text, int level = -1) const;
    // Index of the first record with this exact text at or after from, or -1.
    long find(const std::string &text, size_t from = 0) const;
    void clear();

private:
    static void sink(void *user, const kdlt_Record *rec);
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

// ---- Frames ----

struct Frame {
    uint32_t peer = 0;          // the queue it came from (service side)
    std::vector<uint8_t> bytes; // the whole item, header included
    uint32_t id() const { return word_at(0); }
    uint32_t type() const { return word_at(4); }
    uint32_t payload_len() const { return word_at(8); }
    size_t size() const { return bytes.size(); }
    // A 32-bit word at a payload offset (0 when beyond the frame).
    uint32_t word(size_t payload_off) const { return word_at(12 + payload_off); }
    // A zero-terminated string field at a payload offset of the given width.
    std::string str(size_t payload_off, size_t width) const;
    const uint8_t *payload() const { return bytes.data() + 12; }
    uint32_t word_at(size_t off) const {
        uint32_t v = 0;
        if (off + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + off, 4);
        return v;
    }
};

// Builds a payload (or a whole frame) field by field, in host byte order.
class Bytes {
public:
    Bytes &u32(uint32_t v);
    Bytes &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    // A zero-filled field of width bytes holding s (cut to width bytes).
    Bytes &str(const std::string &s, size_t width);
    Bytes &raw(const void *data, size_t len);
    Bytes &zeros(size_t n);
    const std::vector<uint8_t> &vec() const { return b_; }
    size_t size() const { return b_.size(); }

private:
    std::vector<uint8_t> b_;
};

// A service that listens on the endpoint in a thread of its own with the
// project's PipeQ_Listen, keeps every frame it receives and sends what a
// test tells it to. The peer of a handle is learnt from its CreatHdlReq.
class TestService {
public:
    explicit TestService(const char *addr = "ipc:///tmp/kbt_ipc");
    ~TestService();
    bool listening() const { return q_ != nullptr; }

    // Waits until the n-th (0-based) frame with this Id has arrived.
    std::optional<Frame> waitFrame(uint32_t id, int timeout_ms = 3000, size_t n = 0);
    // Waits until at least total frames have arrived.
    bool waitCount(size_t total, int timeout_ms = 3000);
    std::vector<Frame> frames() const;
    size_t count(uint32_t id) const;
    void clear();

    // The peer whose CreatHdlReq carried this handle word (0 when none yet;
    // waits up to timeout_ms for it).
    uint32_t peerOf(uint32_t hdl_word, int timeout_ms = 3000);
    // Sends a frame: MsgHdr (id, type 2, payload length) and the payload.
    bool send(uint32_t peer, uint32_t id, const Bytes &payload);
    // Sends raw bytes as one item.
    bool sendRaw(uint32_t peer, const void *data, size_t len);
    // send, again while the queue refuses the frame: a send gives up when
    // the handle has taken nothing for the queue's send wait, as on a loaded
    // machine. For answers that a test counts; a refused frame is never
    // delivered, so each still arrives once.
    bool answer(uint32_t peer, uint32_t id, const Bytes &payload, int timeout_ms = 30000);

    // Called on the service thread for every frame received, after it was kept.
    void onFrame(std::function<void(TestService &, const Frame &)> fn);

private:
    void run();
    PipeQ *q_ = nullptr;
    int fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::function<void(TestService &, const Frame &)> on_frame_;
};

// The handle word that a handle's requests carry (read from its CreatHdlReq).
uint32_t HdlWordOf(TestService &svc, size_t nth_creation = 0);

// Waits until a client queue has noticed that its service went away, so that
// a test's next send fails for sure; returns whether it did in time.
bool WaitQueueDown(PipeQ *q, int timeout_ms = 3000);

// Runs kbt_OnceLoop turns of up to 20 ms until pred() holds or timeout_ms
// has passed; returns pred().
bool LoopUntil(BtLibHdl *hdl, const std::function<bool()> &pred, int timeout_ms = 3000);

// kbt_CreatHdl, tried again until it gives a handle or timeout_ms has
// passed. The test service answers from a thread of this process, and on a
// loaded machine its answer can come later than the library's connect wait
// (about 1 s), which then refuses the handle, as it must.
BtLibHdl *CreateHdl(uint8_t exclusive, const SysCallback *cb, int timeout_ms = 10000);

// A SysCallback table with Size set and every slot NULL.
SysCallback EmptyCallbacks();

// What stands under a set of directories, entry by entry, links not
// followed: type, mode, owner, and the content of a file or the target of a
// link. Sockets (the transport's) and the folders under /tmp that the
// sandbox keeps from the host (the test's own build may live there) are left
// out: the test writes to those, and nothing of the library's may.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot TakeSnapshot(const std::vector<std::string> &roots);
// The entries that differ between two snapshots, or stand in only one.
std::set<std::string> ChangedEntries(const TreeSnapshot &before, const TreeSnapshot &after);

// Redirects standard error into a pipe for its lifetime; a thread drains the
// pipe so that writers never block on a full one.
class StderrCapture {
public:
    StderrCapture();
    // Restores standard error and returns everything written meanwhile.
    std::string Finish();
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    bool ok() const { return saved_ >= 0; }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string out_;
};

} // namespace kbttest

#endif // KBT_TEST_H
