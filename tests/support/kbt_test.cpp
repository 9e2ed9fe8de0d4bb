#include "kbt_test.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kbttest {

bool InSandbox() {
    const char *v = std::getenv("KBT_SANDBOX");
    return v != nullptr && std::string(v) == "1";
}

// ---- Child processes ----

pid_t SpawnSelf(const char *role_var, const std::string &role,
                const std::vector<std::string> &args) {
    std::vector<std::string> env_store;
    for (char **e = environ; *e != nullptr; ++e)
        env_store.emplace_back(*e);
    env_store.push_back(std::string(role_var) + "=" + role);
    // Pointers are gathered only once env_store is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. All of this is built before fork, so the
    // child has nothing to do but execve and _exit.
    std::vector<char *> envp;
    for (auto &s : env_store)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char self[4096] = "/proc/self/exe";
    char *emulator = std::getenv("KBT_EMULATOR");
    if (emulator != nullptr) {
        // Once the emulator has been started, /proc/self/exe may name the emulator, so the real
        // path is resolved here. readlink adds no terminator, hence the byte held back for it.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return -1;
        self[n] = '\0';
    }
    std::vector<std::string> arg_store = args;
    std::vector<char *> argv;
    // With an emulator, argv[0] is the emulator and the program becomes its first argument; execve
    // below runs argv[0] in both cases.
    if (emulator != nullptr) argv.push_back(emulator);
    argv.push_back(self);
    for (auto &a : arg_store)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed exec
        // shows up only as exit code 127 from WaitExit, since the parent already holds a valid
        // pid.
        _exit(127);
    }
    return pid;
}

pid_t SpawnSelfAs(uid_t uid, const char *role_var, const std::string &role) {
    char exe[4096];
    // The path must be resolved before setpriv runs: after that exec, /proc/self/exe would name
    // setpriv, not this test program.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    const std::string ids[] = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid)};
    // Under user-mode emulation the emulator runs the program.
    const char *emulator = std::getenv("KBT_EMULATOR");
    const pid_t pid = fork();
    if (pid == 0) {
        // Set after fork, so only the child's environment changes; execl then passes it through
        // setpriv to the program.
        setenv(role_var, role.c_str(), 1);
        if (emulator)
            execl("/usr/bin/setpriv", "setpriv", ids[0].c_str(), ids[1].c_str(), "--clear-groups",
                  emulator, exe, static_cast<char *>(nullptr));
        else
            execl("/usr/bin/setpriv", "setpriv", ids[0].c_str(), ids[1].c_str(), "--clear-groups",
                  exe, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by signal 9 gives 137, for example. A child that itself exits with 137 cannot
    // be told apart from it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int AsOtherUser(const std::function<int()> &plant) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid go first, because giving up uid 0 also gives up the right to change them.
        // Real, effective and saved ids are all set, so the child cannot switch back.
        if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0 || geteuid() != kNobody)
            _exit(kNoOtherUser);
        umask(0);
        // Plant must leave errno as its failing call set it. EACCES (13) becomes exit code 13,
        // while an errno of 0 or above 63 becomes 63, which keeps every plant failure clear of
        // kNoOtherUser (77).
        _exit(plant() == 0 ? 0 : (errno != 0 && errno < 64 ? errno : 63));
    }
    if (pid < 0) return -1;
    return WaitExit(pid);
}

// ---- Files ----

bool WriteFile(const std::filesystem::path &path, const std::string &content) {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so a write that fails only at this point still turns the result
    // false. A directory that could not be created shows up the same way, as a failed open.
    out.close();
    return static_cast<bool>(out);
}

std::optional<std::string> ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Waiting ----

bool WaitFor(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        // The last check after the deadline counts a condition that came true during the final
        // sleep. The predicate therefore runs at least once even with a timeout of 0, or twice if
        // it fails.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- LogCapture ----

LogCapture::LogCapture() { kdlt_SetSink(&LogCapture::sink, this); }
// Clears the sink instead of putting an earlier one back, so captures should not be nested. The
// body runs before mu_ and records_ are destroyed.
LogCapture::~LogCapture() { kdlt_SetSink(nullptr, nullptr); }

void LogCapture::sink(void *user, const kdlt_Record *rec) {
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    // Null fields become empty strings, since a std::string must not be built from a null pointer.
    self->records_.push_back(Record{rec->level, rec->file ? rec->file : "",
                                    rec->func ? rec->func : "", rec->line,
                                    rec->text ? rec->text : ""});
}

std::vector<Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

std::vector<std::string> LogCapture::texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto &r : records_)
        out.push_back(r.text);
    return out;
}

size_t LogCapture::count(const std::string &text, int level) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &r : records_)
        if (r.text == text && (level < 0 || r.level == level)) ++n;
    return n;
}

// To check that one text follows another, pass the earlier index plus 1 as from. Indexes hold
// until clear(), as records are only appended.
long LogCapture::find(const std::string &text, size_t from) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = from; i < records_.size(); ++i)
        if (records_[i].text == text) return static_cast<long>(i);
    return -1;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
}

// ---- Frame / Bytes ----

std::string Frame::str(size_t payload_off, size_t width) const {
    // The 12 header bytes come before the payload. In a 20-byte frame, str(4, 128) starts at 16
    // and is cut at 20, so it reads at most 4 bytes.
    size_t start = 12 + payload_off;
    if (start >= bytes.size()) return {};
    size_t end = std::min(bytes.size(), start + width);
    size_t n = 0;
    while (start + n < end && bytes[start + n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char *>(bytes.data() + start), n);
}

Bytes &Bytes::u32(uint32_t v) { return raw(&v, sizeof v); }

// The string "n" at width 128 gives 1 byte and 127 zeros. A string that fills the width leaves no
// room for a terminating zero.
Bytes &Bytes::str(const std::string &s, size_t width) {
    size_t n = std::min(s.size(), width);
    raw(s.data(), n);
    return zeros(width - n);
}

Bytes &Bytes::raw(const void *data, size_t len) {
    const auto *p = static_cast<const uint8_t *>(data);
    b_.insert(b_.end(), p, p + len);
    return *this;
}

Bytes &Bytes::zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
}

// ---- TestService ----

TestService::TestService(const char *addr) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (PipeQ_Listen(&q_, addr, 0, &fd_, 0, 0) == 0) {
        // With q_ null, listening() is false and no thread starts, so the destructor has only the
        // eventfd to close.
        q_ = nullptr;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

TestService::~TestService() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        // Nothing reads the eventfd, so it stays readable and run() sees the stop at its next
        // poll, even if it is busy with a frame now.
        ssize_t rc = write(stop_fd_, &one, sizeof one);
        (void)rc;
        thread_.join();
    }
    // The queue may go only after the join, because run() and the handler it calls still use q_.
    if (q_ != nullptr) PipeQ_Del(&q_);
    if (stop_fd_ >= 0) close(stop_fd_);
}

void TestService::run() {
    std::vector<uint8_t> buf(PIPEQ_ITEM_MAX);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int rc = poll(fds, 2, 1000);
        if (rc < 0) continue;
        if (fds[1].revents & POLLIN) return;
        // The state of fd_ is not examined: every poll return without a stop, the one-second
        // timeout included, tries the queue and empties it. The stop is looked at again only after
        // that.
        for (;;) {
            uint32_t len = 0, peer = 0;
            if (PipeQ_RecvItem(q_, buf.data(), static_cast<uint32_t>(buf.size()), &len, &peer) ==
                    0 ||
                len == 0)
                break;
            Frame f;
            f.peer = peer;
            f.bytes.assign(buf.begin(), buf.begin() + len);
            std::function<void(TestService &, const Frame &)> fn;
            {
                std::lock_guard<std::mutex> lock(mu_);
                frames_.push_back(f);
                // The handler is copied under the lock but called without it, so it may itself
                // call frames(), count() or onFrame(). It must not wait for further frames, as
                // this thread is the one that receives them.
                fn = on_frame_;
            }
            cv_.notify_all();
            if (fn) fn(*this, f);
        }
    }
}

std::optional<Frame> TestService::waitFrame(uint32_t id, int timeout_ms, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Frame> found;
    // Each wake-up rescans from the first kept frame, so a frame that arrived before the call
    // counts too. With n = 1 the first match compares 0 and the second compares 1 and is copied
    // out. After clear(), counting starts again from 0.
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t seen = 0;
        for (const auto &f : frames_) {
            if (f.id() != id) continue;
            if (seen++ == n) {
                found = f;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool TestService::waitCount(size_t total, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return frames_.size() >= total; });
}

std::vector<Frame> TestService::frames() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

size_t TestService::count(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &f : frames_)
        if (f.id() == id) ++n;
    return n;
}

void TestService::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
}

uint32_t TestService::peerOf(uint32_t hdl_word, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    uint32_t peer = 0;
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto &f : frames_)
            if (f.id() == 2 && f.word(4) == hdl_word) {
                peer = f.peer;
                return true;
            }
        return false;
    });
    return peer;
}

bool TestService::send(uint32_t peer, uint32_t id, const Bytes &payload) {
    Bytes frame;
    // A 12-byte payload for id 13 gets the header words 13, 2 and 12, making one item of 24 bytes.
    frame.u32(id).u32(2).u32(static_cast<uint32_t>(payload.size()));
    frame.raw(payload.vec().data(), payload.size());
    return sendRaw(peer, frame.vec().data(), frame.size());
}

bool TestService::answer(uint32_t peer, uint32_t id, const Bytes &payload, int timeout_ms) {
    // When called from a handler, this holds up the service thread, so no other frame is received
    // until the send succeeds or time runs out.
    return WaitFor([&] { return send(peer, id, payload); }, timeout_ms);
}

bool TestService::sendRaw(uint32_t peer, const void *data, size_t len) {
    return PipeQ_SendItem(q_, data, static_cast<uint32_t>(len), peer) != 0;
}

void TestService::onFrame(std::function<void(TestService &, const Frame &)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    // A frame already being handled finishes with the copy run() took, so whatever the old handler
    // captured must outlive that call.
    on_frame_ = std::move(fn);
}

uint32_t HdlWordOf(TestService &svc, size_t nth_creation) {
    auto f = svc.waitFrame(2, 3000, nth_creation);
    return f ? f->word(4) : 0;
}

bool WaitQueueDown(PipeQ *q, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (PipeQ_IsConnected(q) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

BtLibHdl *CreateHdl(uint8_t exclusive, const SysCallback *cb, int timeout_ms) {
    BtLibHdl *hdl = nullptr;
    // Each attempt overwrites hdl, so it ends up as the handle of the one successful call, or null
    // after a timeout.
    WaitFor([&] { return (hdl = kbt_CreatHdl(exclusive, cb)) != nullptr; }, timeout_ms);
    return hdl;
}

bool LoopUntil(BtLibHdl *hdl, const std::function<bool()> &pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Callbacks are dispatched on the calling thread, between checks of pred. The last turn
        // may overrun the deadline by its own length.
        kbt_OnceLoop(hdl, 20);
    }
    return true;
}

SysCallback EmptyCallbacks() {
    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    return cb;
}

// ---- Standard error ----

StderrCapture::StderrCapture() {
    fflush(stderr);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    // Descriptor 2 is now this process's only write end, so restoring it in Finish() ends the
    // reader's loop.
    close(fds_[1]);
    reader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0)
            out_.append(buf, static_cast<size_t>(n));
    });
}

std::string StderrCapture::Finish() {
    if (saved_ >= 0) {
        // Replacing descriptor 2 closes the last write end here and gives the reader end of file.
        // A child that inherited the pipe and still runs would keep the join waiting. out_ is read
        // only after the join, so it needs no lock.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        // Makes a second call, such as the destructor's, skip the teardown and just return the
        // text.
        saved_ = -1;
        reader_.join();
        close(fds_[0]);
    }
    return out_;
}

// ---- File trees ----

namespace {

std::set<std::string> KeptFromHost() {
    std::set<std::string> kept;
    const char *env = std::getenv("KBT_SANDBOX_KEEP");
    std::string list = env != nullptr ? env : "";
    list += ":" + std::filesystem::current_path().string();
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string path = list.substr(start, end - start);
        // Only the first folder below /tmp is kept: "/tmp/build/a" gives "/tmp/build", the search
        // starting at 5, just past "/tmp/". Empty parts and paths elsewhere are dropped.
        if (path.rfind("/tmp/", 0) == 0) kept.insert(path.substr(0, path.find('/', 5)));
        start = end + 1;
    }
    return kept;
}

// Timestamps are left out, so rewriting a file with the same content does not count as a change.
// An entry that vanishes between listing and lstat reads "gone".
std::string Describe(const std::filesystem::path &p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "gone";
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " ";
    if (S_ISREG(st.st_mode)) {
        what += "file:" + ReadFile(p).value_or("<unreadable>");
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        what += "link:" + std::filesystem::read_symlink(p, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
        what += "dir";
    } else if (S_ISFIFO(st.st_mode)) {
        what += "fifo";
    } else {
        what += "other";
    }
    return what;
}

} // namespace

TreeSnapshot TakeSnapshot(const std::vector<std::string> &roots) {
    // Worked out once, so a later change of directory or environment cannot make two snapshots
    // leave out different folders.
    static const std::set<std::string> kept = KeptFromHost();
    TreeSnapshot snap;
    for (const auto &root : roots) {
        std::error_code ec;
        // A root that does not exist sets ec and adds no entries, so whatever appears under it
        // later counts as new.
        for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::filesystem::path &p = it->path();
            if (kept.count(p.string()) != 0) {
                // Without this the walk would skip the folder's own entry but still descend into
                // it.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_socket(ec)) continue;
            snap[p.string()] = Describe(p);
        }
    }
    return snap;
}

std::set<std::string> ChangedEntries(const TreeSnapshot &before, const TreeSnapshot &after) {
    std::set<std::string> changed;
    for (const auto &[path, what] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second != what) changed.insert(path);
    }
    // Only new paths are left to find here; altered and removed ones were caught by the first
    // loop.
    for (const auto &entry : after)
        if (before.count(entry.first) == 0) changed.insert(entry.first);
    return changed;
}

} // namespace kbttest
