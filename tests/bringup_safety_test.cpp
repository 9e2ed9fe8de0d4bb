// kbt_Open on a terminal shared with other local users: entries that an
// unprivileged user planted at the address file's fixed name, processes that
// are or merely look like brlinkd, and a PATH that names planted programs.
// Every case runs a root kbt_Open and checks that it returns, that nothing
// outside the fixed paths changed, and what the fixed paths hold afterwards.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TlIni.h"
#include "kbt_test.h"
#include "recorder.h"

extern char **environ;

using namespace kbttest;
namespace fs = std::filesystem;

namespace {

constexpr char kAddrFile[] = "/tmp/KRBT_BD_ADDR.INI";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// Exit code of a planting child that could not become the other user.
constexpr int kNoOtherUser = 77;

// ---- Planting as an unprivileged user ----

// Runs plant in a child that has become kNobody (umask 0, so what it makes
// is as open as it asks). Returns 0 when plant returned 0, kNoOtherUser when
// no such user can be had here, or plant's errno.
int AsOtherUser(const std::function<int()> &plant) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0 || geteuid() != kNobody)
            _exit(kNoOtherUser);
        umask(0);
        _exit(plant() == 0 ? 0 : (errno != 0 && errno < 64 ? errno : 63));
    }
    if (pid < 0) return -1;
    return WaitExit(pid);
}

#define PLANT_AS_OTHER_USER(fn)                                                                    \
    do {                                                                                           \
        const int planted_ = AsOtherUser(fn);                                                      \
        if (planted_ == kNoOtherUser)                                                              \
            GTEST_SKIP() << "no second user can be had here (setresuid to 65534 refused, for "     \
                            "instance a user namespace that maps only root)";                      \
        ASSERT_EQ(planted_, 0) << "planting as user 65534 failed";                                 \
    } while (0)

// ---- What stands under the writable roots ----

using Snapshot = TreeSnapshot;

Snapshot Take() { return TakeSnapshot({"/tmp", "/usrdata", "/appset"}); }

std::set<std::string> Changed(const Snapshot &before, const Snapshot &after) {
    return ChangedEntries(before, after);
}

// Runs kbt_Open on a thread of its own and waits for its return. A call that
// does not return in time is released (a reader opens the FIFO it may be
// stuck on) so the test can report it instead of hanging.
BtRet OpenReturns(BtLibHdl *hdl, uint32_t addr, bool *returned) {
    auto done = std::async(std::launch::async,
                           [&] { return kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, addr, 1); });
    *returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!*returned) {
        const int fd = open(kAddrFile, O_RDONLY | O_NONBLOCK);
        done.wait();
        if (fd >= 0) close(fd);
    }
    return done.get();
}

class AddrFile : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::error_code ec;
        fs::remove_all(kAddrFile, ec);
        // A file of root's that no other user may read or write, outside the
        // fixed paths, and a place where a dangling link points.
        fs::create_directories("/usrdata/victim");
        WriteFile("/usrdata/victim/secret", "root:secret:0:0\n");
        chmod("/usrdata/victim/secret", 0600);
        chmod("/usrdata/victim", 0755);
        logs->clear();
    }
    void TearDown() override {
        ClientTest::TearDown();
        std::error_code ec;
        if (InSandbox()) {
            fs::remove_all(kAddrFile, ec);
            fs::remove_all("/usrdata/victim", ec);
        }
    }
};

// The address file as the library leaves it: a regular file of this
// process's user, mode 0644, holding the line.
void ExpectAddrFile(const std::string &line) {
    struct stat st;
    ASSERT_EQ(lstat(kAddrFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(kAddrFile), line);
}

TEST_F(AddrFile, PlantedEntriesAreReplacedAndWhatTheyNameStaysUntouched) {
    struct Case {
        const char *what;
        std::function<int()> plant;
    } cases[] = {
        {"a link to a file outside the fixed paths",
         [] { return symlink("/usrdata/victim/secret", kAddrFile); }},
        {"a link that points nowhere",
         [] { return symlink("/usrdata/victim/created", kAddrFile); }},
        {"a FIFO", [] { return mkfifo(kAddrFile, 0666); }},
        {"another user's file of mode 0666",
         [] {
             const int fd = open(kAddrFile, O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd < 0) return -1;
             const bool ok = write(fd, "0A:5C:21:66:66:66\n", 18) == 18;
             close(fd);
             return ok ? 0 : -1;
         }},
        {"a hard link to a file of the other user's",
         [] {
             const int fd = open("/tmp/owned-by-other", O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd < 0) return -1;
             close(fd);
             return link("/tmp/owned-by-other", kAddrFile);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(kAddrFile, ec);
        fs::remove("/tmp/owned-by-other", ec);
        PLANT_AS_OTHER_USER(c.plant);
        const Snapshot before = Take();
        logs->clear();

        bool returned = false;
        EXPECT_EQ(OpenReturns(hdl, 0x00ABCDEF, &returned), BT_OK);
        EXPECT_TRUE(returned) << "kbt_Open blocked on the planted entry";

        ExpectAddrFile("0A:5C:21:AB:CD:EF\n");
        EXPECT_EQ(Changed(before, Take()), std::set<std::string>{kAddrFile});
        EXPECT_FALSE(fs::exists("/usrdata/victim/created"));
        EXPECT_EQ(ReadFile("/usrdata/victim/secret"), "root:secret:0:0\n");
        // The other user can no longer change what the service reads.
        EXPECT_NE(AsOtherUser([] {
                      const int fd = open(kAddrFile, O_WRONLY | O_NONBLOCK);
                      if (fd >= 0) close(fd);
                      return fd >= 0 ? 0 : -1;
                  }),
                  0);
        char record[96];
        std::snprintf(record, sizeof record, "OpenBt,Hdl=0x%x,Port=3-255,Addr=abcdef,Ctx=0x1",
                      word);
        EXPECT_EQ(logs->count(record, KDLT_LEVEL_INFO), 1u);
    }
}

TEST_F(AddrFile, ModeIs0644WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::error_code ec;
        fs::remove(kAddrFile, ec);
        const mode_t old = umask(mask);
        const BtRet ret = kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0x123456, 1);
        umask(old);
        EXPECT_EQ(ret, BT_OK);
        ExpectAddrFile("0A:5C:21:12:34:56\n");
    }
}

TEST_F(AddrFile, AnEntryThatCannotBeReplacedIsRecordedAndTheSequenceGoesOn) {
    // A directory at the fixed name cannot be renamed over.
    PLANT_AS_OTHER_USER([] { return mkdir(kAddrFile, 0777); });
    WriteFile(std::string(kAddrFile) + "/inside", "");
    const Snapshot before = Take();

    bool returned = false;
    EXPECT_EQ(OpenReturns(hdl, 0x123456, &returned), BT_OK);
    EXPECT_TRUE(returned);
    EXPECT_EQ(Changed(before, Take()), std::set<std::string>{});
    const std::string text = std::string("Write BdAddr Error,Op=rename,Err=") +
                             std::to_string(EISDIR) + "-" + std::strerror(EISDIR) +
                             ",File=" + kAddrFile;
    EXPECT_EQ(logs->count(text, KDLT_LEVEL_ERROR), 1u);
    // The sequence went on: the power line is down and the open request follows.
    ASSERT_TRUE(LoopUntil(hdl, [&] { return svc->count(4) == 1; }));
    EXPECT_GE(rec.count("PortCtrlCb"), 1u);
}

// ---- Ending brlinkd ----

// Processes with chosen names that block SIGTERM, so that a test can read
// afterwards, from /proc, exactly which signals each was sent.
class NamedProcs {
public:
    ~NamedProcs() { EndAll(); }

    // A fork of this program that renames itself (prctl, as a program may
    // do) and, with other_user, runs as user 65534. Returns the pid or -1.
    pid_t Named(const std::string &name, bool other_user = false) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, nullptr);
            if (other_user && (setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                               setresuid(kNobody, kNobody, kNobody) != 0))
                _exit(kNoOtherUser);
            prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        if (pid < 0) {
            close(ready[0]);
            return -1;
        }
        pids_.push_back(pid);
        // The name is set before the byte is written.
        struct pollfd p = {ready[0], POLLIN, 0};
        char one = 0;
        const bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &one, 1) == 1;
        close(ready[0]);
        return ok ? pid : -1;
    }

    // A program file named brlinkd (a copy of sleep), started by exec: the
    // kernel names the process after the file.
    pid_t Execd(const fs::path &program) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        const std::string path = program.string();
        const std::string arg0 = program.filename().string();
        char arg1[] = "120";
        char *argv[] = {const_cast<char *>(arg0.c_str()), arg1, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        if (pid <= 0) return -1;
        pids_.push_back(pid);
        const std::string want = arg0.substr(0, 15);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Comm(pid) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Comm(pid) == want ? pid : -1;
    }

    void EndAll() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

    // The signals pending for the whole process, as a bit mask (bit n-1 for
    // signal n).
    static unsigned long long Pending(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
        return ~0ull;
    }
    static std::string Comm(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

private:
    std::vector<pid_t> pids_;
};

constexpr unsigned long long kTermOnly = 1ull << (SIGTERM - 1);

// The program that killall would be: found on PATH the way a shell finds it.
std::string FindOnPath(const char *name) {
    const char *path = std::getenv("PATH");
    std::string list = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        const std::string candidate = list.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

class Brlinkd : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char tmpl[] = "/tmp/brlinkd-bin.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        bin_ = tmpl;
        fs::copy_file("/bin/sleep", bin_ / "brlinkd");
        fs::copy_file("/bin/sleep", bin_ / "brlinkd-with-a-long-name");
        other_user_ = AsOtherUser([] { return 0; }) == 0;
    }
    void TearDown() override {
        procs_.EndAll();
        std::error_code ec;
        if (!bin_.empty()) fs::remove_all(bin_, ec);
        ClientTest::TearDown();
    }

    struct Proc {
        std::string what;
        bool ends; // killall brlinkd sends it SIGTERM
    };
    // Starts one process per case; returns their pids in the same order.
    std::vector<pid_t> StartAll(const std::vector<Proc> &cases) {
        std::vector<pid_t> pids;
        for (const auto &c : cases) {
            pid_t pid = -1;
            if (c.what == "exec brlinkd")
                pid = procs_.Execd(bin_ / "brlinkd");
            else if (c.what == "exec brlinkd-with-a-long-name")
                pid = procs_.Execd(bin_ / "brlinkd-with-a-long-name");
            else if (c.what == "brlinkd of user 65534")
                pid = procs_.Named("brlinkd", true);
            else
                pid = procs_.Named(c.what);
            EXPECT_GT(pid, 0) << c.what;
            pids.push_back(pid);
        }
        return pids;
    }
    std::vector<Proc> Cases() const {
        std::vector<Proc> cases = {
            {"brlinkd", true},
            {"brlinkd", true},
            {"exec brlinkd", true},
            {"brlinkd2", false},
            {"brlinkdx", false},
            {"brlinkd ", false},
            {"xbrlinkd", false},
            {"brlink", false},
            {"BRLINKD", false},
            // Cut by the kernel to "brlinkd-long-na".
            {"brlinkd-long-name-of-a-process", false},
            {"exec brlinkd-with-a-long-name", false},
        };
        if (other_user_) cases.push_back({"brlinkd of user 65534", true});
        return cases;
    }

    fs::path bin_;
    NamedProcs procs_;
    bool other_user_ = false;
};

TEST_F(Brlinkd, OpenSendsSigtermToExactlyTheProcessesNamedBrlinkd) {
    if (!other_user_)
        std::fprintf(stderr,
                     "note: no second user here; the brlinkd of another user is left out\n");
    const auto cases = Cases();
    const auto pids = StartAll(cases);
    ASSERT_FALSE(HasFailure());

    bool returned = false;
    EXPECT_EQ(OpenReturns(hdl, 0, &returned), BT_OK);
    EXPECT_TRUE(returned);

    // kill() has queued the signal before kbt_Open returned, and each
    // process blocks it: what is pending now is all it was sent.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what + " (" + NamedProcs::Comm(pids[i]) + ")");
        EXPECT_EQ(NamedProcs::Pending(pids[i]), cases[i].ends ? kTermOnly : 0ull);
    }
    for (const auto &r : logs->records())
        EXPECT_EQ(r.text.find("Kill Error"), std::string::npos);
}

TEST_F(Brlinkd, TheSameProcessesGetTheSameSignalsAsFromKillall) {
    const std::string killall = FindOnPath("killall");
    if (killall.empty())
        GTEST_SKIP() << "killall (psmisc) is not installed; nothing to compare with";
    const auto cases = Cases();

    // killall first, as kbt_Open ran it through the shell before.
    auto pids = StartAll(cases);
    ASSERT_FALSE(HasFailure());
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(killall.c_str(), "killall", "brlinkd", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_NE(WaitExit(pid), 127);
    std::vector<unsigned long long> by_killall;
    for (pid_t p : pids)
        by_killall.push_back(NamedProcs::Pending(p));
    procs_.EndAll();

    pids = StartAll(cases);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(NamedProcs::Pending(pids[i]), by_killall[i]);
        EXPECT_EQ(by_killall[i], cases[i].ends ? kTermOnly : 0ull);
    }
}

// ---- No program is run ----

TEST_F(AddrFile, PlantedProgramsOnPathAreNeverRunAndNothingIsPrinted) {
    // Programs that a shell would find first on PATH; each leaves a mark.
    fs::create_directories("/tmp/fakebin");
    for (const char *name : {"killall", "sync", "echo", "sh", "ln"}) {
        const std::string path = std::string("/tmp/fakebin/") + name;
        WriteFile(path, std::string("#!/bin/sh\ntouch /tmp/ran-") + name + "\n");
        chmod(path.c_str(), 0755);
    }
    WriteFile(KBT_TLINI_PATH1, "local_share_path=/tmp/share/\n");
    WriteFile("/tmp/src/photo.jpg", "jpeg");
    const char *old = std::getenv("PATH");
    const std::string old_path = old != nullptr ? old : "/usr/bin:/bin";
    setenv("PATH", ("/tmp/fakebin:" + old_path).c_str(), 1);

    // Standard error of the process while the calls run (no brlinkd runs,
    // so killall would have said so there).
    fflush(stderr);
    const int saved = dup(2);
    const int err = open("/tmp/stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    const BtRet open_ret = kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0x123456, 1);
    const BtRet push_ret = kbt_FtpPutFile(hdl, "/r/\xD6\xD0.jpg", "/tmp/src/photo.jpg", 2);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(err);
    setenv("PATH", old_path.c_str(), 1);

    EXPECT_EQ(open_ret, BT_OK);
    EXPECT_EQ(push_ret, BT_OK);
    for (const char *name : {"killall", "sync", "echo", "sh", "ln"})
        EXPECT_FALSE(fs::exists(std::string("/tmp/ran-") + name)) << name;
    EXPECT_EQ(ReadFile("/tmp/stderr.txt").value_or("").find("no process found"), std::string::npos);
    ExpectAddrFile("0A:5C:21:12:34:56\n");
    EXPECT_EQ(fs::read_symlink("/tmp/share/\xE4\xB8\xAD.jpg").string(), "/tmp/src/photo.jpg");
}

} // namespace
