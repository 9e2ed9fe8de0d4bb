// Serial port recovery as kbt_Open runs it, every case of it in this file:
// ending brlinkd (real processes, found by name through /proc, compared with
// what killall signals), and the reset that goes straight into the serial
// driver's file (the sandbox's empty tmpfs at /sys/kernel/debug) under the
// port name from "TL.INI", with every injection attempt through that name
// and through the file's size and bytes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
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

const fs::path kDebugFs = "/sys/kernel/debug";
const fs::path kSerialDir = "/sys/kernel/debug/kr_serial";
constexpr char kRecoveryFunc[] = "BtLib_DealUartCurrentInjection";

void WriteTlIni(const std::string &content) { WriteFile(KBT_TLINI_PATH1, content); }

void ClearFixedPaths() {
    std::error_code ec;
    fs::remove(KBT_TLINI_PATH1, ec);
    fs::remove(KBT_TLINI_PATH2, ec);
    fs::remove("/tmp/pwned", ec);
    for (const auto &entry : fs::directory_iterator(kDebugFs, ec))
        fs::remove_all(entry.path(), ec);
}

// Every regular file under the debug file system with its content.
std::map<std::string, std::string> DebugFsFiles() {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(kDebugFs))
        if (entry.is_regular_file())
            files[entry.path().string()] = ReadFile(entry.path()).value_or("");
    return files;
}

// The processes of a test, the one helper for every case of ending brlinkd:
// copies of sleep installed as "brlinkd" and "brlinkd-with-a-long-name" and
// started by exec (the kernel names the process after the file), and forks
// of this program that rename themselves (prctl, as a program may do),
// optionally as user 65534. Whatever is still running goes with the helper.
class Procs {
public:
    Procs() {
        char tmpl[] = "/tmp/brlinkd-bin.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        if (dir_.empty()) return;
        fs::copy_file("/bin/sleep", dir_ / "brlinkd");
        fs::copy_file("/bin/sleep", dir_ / "brlinkd-with-a-long-name");
    }
    ~Procs() {
        EndAll();
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    Procs(const Procs &) = delete;
    Procs &operator=(const Procs &) = delete;

    // Starts one of the program copies by exec. With term_blocked, SIGTERM
    // stays pending instead of ending it, so a test can see whether one was
    // sent at all. Returns the pid once the kernel names it, or -1.
    pid_t Exec(const std::string &file, bool term_blocked) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t mask, deflt;
        sigemptyset(&mask);
        if (term_blocked) sigaddset(&mask, SIGTERM);
        sigemptyset(&deflt);
        sigaddset(&deflt, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &mask);
        posix_spawnattr_setsigdefault(&attr, &deflt);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const std::string path = (dir_ / file).string();
        char arg1[] = "120";
        char *argv[] = {const_cast<char *>(file.c_str()), arg1, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        if (pid <= 0) return -1;
        pids_.push_back(pid);
        // The process name, which the end of brlinkd matches, is set by the
        // exec, cut to 15 characters by the kernel.
        const std::string want = file.substr(0, 15);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Comm(pid) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Comm(pid) == want ? pid : -1;
    }

    // A fork of this program that blocks SIGTERM and renames itself to name;
    // with other_user it runs as user 65534. Returns the pid or -1.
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

    // The signal that ended pid, 0 when it did not end within the deadline.
    int WaitEnd(pid_t pid, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                Forget(pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void EndAll() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

    // The signals pending for the whole process, as a bit mask (bit n-1 for
    // signal n); all ones when its status cannot be read.
    static unsigned long long Pending(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
        return ~0ull;
    }
    // Whether a SIGTERM sent to the process is waiting (it is blocked there).
    static bool TermPending(pid_t pid) {
        const unsigned long long bits = Pending(pid);
        return bits != ~0ull && ((bits >> (SIGTERM - 1)) & 1u) != 0;
    }
    static std::string Comm(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }

private:
    void Forget(pid_t pid) {
        for (auto it = pids_.begin(); it != pids_.end(); ++it)
            if (*it == pid) {
                pids_.erase(it);
                return;
            }
    }

    fs::path dir_;
    std::vector<pid_t> pids_;
};

class Uart : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ClearFixedPaths();
        logs->clear();
    }
    void TearDown() override {
        ClientTest::TearDown();
        if (InSandbox()) ClearFixedPaths();
    }

    std::vector<Record> RecoveryRecords() const {
        std::vector<Record> out;
        for (const auto &r : logs->records())
            if (r.func == kRecoveryFunc) out.push_back(r);
        return out;
    }

    Procs procs;
};

TEST_F(Uart, EveryOpenEndsBrlinkdWhateverTheConfiguration) {
    const std::string missing_text = std::string("Read TL.INI Error,Err=") +
                                     std::to_string(ENOENT) + "-" + std::strerror(ENOENT) +
                                     ",File=./TL.INI";
    struct Case {
        const char *what;
        std::optional<std::string> tlini;
        std::optional<Record> record; // the one record of the recovery, if any
    } cases[] = {
        {"no TL.INI", std::nullopt,
         Record{KDLT_LEVEL_ERROR, "BtLib", kRecoveryFunc, 0, missing_text}},
        {"TL.INI without a port", std::string("baud=115200\n"), std::nullopt},
        {"TL.INI with a port", std::string("port=/dev/ttyS1\n"),
         Record{KDLT_LEVEL_INFO, "BtLib", kRecoveryFunc, 0,
                "reset /sys/kernel/debug/kr_serial/ttyS1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClearFixedPaths();
        if (c.tlini) WriteTlIni(*c.tlini);
        logs->clear();
        pid_t first = procs.Exec("brlinkd", false);
        pid_t second = procs.Exec("brlinkd", false);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);

        EXPECT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
        EXPECT_EQ(procs.WaitEnd(first), SIGTERM);
        EXPECT_EQ(procs.WaitEnd(second), SIGTERM);

        auto records = RecoveryRecords();
        if (c.record) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].text, c.record->text);
            EXPECT_EQ(records[0].level, c.record->level);
            EXPECT_EQ(records[0].file, c.record->file);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST_F(Uart, RefusedOpenNeitherEndsBrlinkdNorResetsThePort) {
    WriteTlIni("port=/dev/ttyS1\n");
    WriteFile(kSerialDir / "ttyS1", "");
    SysCallback no_port_cb = rec.table();
    no_port_cb.PortCtrlCb = nullptr;
    BtLibHdl *no_port = CreateHdl(1, &no_port_cb);
    SysCallback cb = rec.table();
    BtLibHdl *shared = CreateHdl(0, &cb);
    ASSERT_NE(no_port, nullptr);
    ASSERT_NE(shared, nullptr);
    logs->clear();

    pid_t pid = procs.Exec("brlinkd", true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kbt_Open(nullptr, 3, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(hdl, BT_PORT_NONE, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(no_port, 3, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(shared, 3, 7, 0, 0, 0x123456, 1), BT_ERR_NOT_EXCLUSIVE);

    // The signal is queued by kill() before kbt_Open returns, so a SIGTERM
    // sent would already be pending here.
    EXPECT_FALSE(Procs::TermPending(pid));
    EXPECT_EQ(ReadFile(kSerialDir / "ttyS1"), "");
    EXPECT_TRUE(logs->records().empty());

    // The same observation sees an open that goes through.
    EXPECT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 1), BT_OK);
    EXPECT_TRUE(Procs::TermPending(pid));
    EXPECT_EQ(ReadFile(kSerialDir / "ttyS1"), "reset\n");

    kbt_DelHdl(&no_port);
    kbt_DelHdl(&shared);
}

TEST_F(Uart, ResetReachesOnlyTheNamedPortsDriverFile) {
    for (const char *port : {"ttyS0", "ttyS1", "ttyS2"})
        WriteFile(kSerialDir / port, "");
    WriteTlIni("baud=115200\r\nport=/dev/ttyS1\r\nmode=8N1\r\n");

    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    const std::map<std::string, std::string> expect = {
        {"/sys/kernel/debug/kr_serial/ttyS0", ""},
        {"/sys/kernel/debug/kr_serial/ttyS1", "reset\n"},
        {"/sys/kernel/debug/kr_serial/ttyS2", ""},
    };
    EXPECT_EQ(DebugFsFiles(), expect);
    auto records = RecoveryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "reset /sys/kernel/debug/kr_serial/ttyS1");
    EXPECT_EQ(records[0].level, KDLT_LEVEL_INFO);
    EXPECT_EQ(records[0].file, "BtLib");

    // A port the driver does not have: the record names it, and no file
    // appears, since the driver provides the files and none is created.
    logs->clear();
    WriteTlIni("port=/dev/ttyS9\n");
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    EXPECT_EQ(DebugFsFiles(), expect);
    records = RecoveryRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "reset /sys/kernel/debug/kr_serial/ttyS9");
}

TEST_F(Uart, HostileNamesRunNothingAndStayInsideTheDriverDirectory) {
    const std::string long63(63, 'a');
    const std::string long64(64, 'a');
    struct Case {
        std::string value;   // what follows "port=/dev/" in TL.INI
        std::string used;    // the driver file name that gets the reset; empty: refused
        std::string refusal; // the refusal record, when refused
    } cases[] = {
        {";", ";", ""},
        {"$(touch${IFS}pwned)", "$(touch${IFS}pwned)", ""},
        {"`touch${IFS}pwned`;rm${IFS}-rf${IFS}x", "`touch${IFS}pwned`;rm${IFS}-rf${IFS}x", ""},
        // White space ends the value, so only "$(touch" is the name.
        {"$(touch /tmp/pwned)", "$(touch", ""},
        {"$(touch${IFS}/tmp/pwned)", "", "Invalid port name,Port=$(touch${IFS}/tmp/pwned)"},
        {"../x", "", "Invalid port name,Port=../x"},
        {"..", "", "Invalid port name,Port=.."},
        {".", "", "Invalid port name,Port=."},
        {long64, "", "Invalid port name,Longer than 63 characters"},
        {long63, long63, ""},
    };

    // Commands that a shell might run would act in the working directory.
    char tmpl[] = "/tmp/uart-cwd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmpl);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ClearFixedPaths();
        // Decoys where an escaping or cut name would land.
        std::map<std::string, std::string> expect;
        for (const fs::path &p : {kSerialDir / "x", kDebugFs / "x", kSerialDir / long63,
                                  kSerialDir / long64, kSerialDir / ";", kSerialDir / "$(touch"}) {
            WriteFile(p, "");
            expect[p.string()] = "";
        }
        if (!c.used.empty()) {
            WriteFile(kSerialDir / c.used, "");
            expect[(kSerialDir / c.used).string()] = "reset\n";
        }
        WriteTlIni("port=/dev/" + c.value + "\n");
        logs->clear();

        ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
        EXPECT_EQ(DebugFsFiles(), expect);
        EXPECT_FALSE(fs::exists("/tmp/pwned"));
        EXPECT_TRUE(fs::is_empty(tmpl));

        auto records = RecoveryRecords();
        ASSERT_EQ(records.size(), 1u);
        if (c.used.empty()) {
            EXPECT_EQ(records[0].text, c.refusal);
            EXPECT_EQ(records[0].level, KDLT_LEVEL_ERROR);
        } else {
            EXPECT_EQ(records[0].text, "reset /sys/kernel/debug/kr_serial/" + c.used);
            EXPECT_EQ(records[0].level, KDLT_LEVEL_INFO);
        }
    }
    fs::current_path(old_cwd);
    fs::remove_all(tmpl);
}

// ---- Ending brlinkd: exactly the processes of that name, as killall would ----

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
        other_user_ = AsOtherUser([] { return 0; }) == 0;
    }
    void TearDown() override {
        procs_.EndAll();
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
                pid = procs_.Exec("brlinkd", true);
            else if (c.what == "exec brlinkd-with-a-long-name")
                pid = procs_.Exec("brlinkd-with-a-long-name", true);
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

    Procs procs_;
    bool other_user_ = false;
};

TEST_F(Brlinkd, OpenSendsSigtermToExactlyTheProcessesNamedBrlinkd) {
    if (!other_user_)
        std::fprintf(stderr,
                     "note: no second user here; the brlinkd of another user is left out\n");
    const auto cases = Cases();
    const auto pids = StartAll(cases);
    ASSERT_FALSE(HasFailure());

    EXPECT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);

    // kill() has queued the signal before kbt_Open returned, and each
    // process blocks it: what is pending now is all it was sent.
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what + " (" + Procs::Comm(pids[i]) + ")");
        EXPECT_EQ(Procs::Pending(pids[i]), cases[i].ends ? kTermOnly : 0ull);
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
        by_killall.push_back(Procs::Pending(p));
    procs_.EndAll();

    pids = StartAll(cases);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(Procs::Pending(pids[i]), by_killall[i]);
        EXPECT_EQ(by_killall[i], cases[i].ends ? kTermOnly : 0ull);
    }
}

// ---- The port name and the rest of "TL.INI": no command, one driver file ----

class HostileConfig : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A "killall" first on PATH notes every call, so a command that
        // kbt_Open ran through a shell would show up; it runs none.
        ASSERT_TRUE(WriteFile("/tmp/fakebin/killall",
                              "#!/bin/sh\necho \"killall $*\" >> /tmp/commands.log\n"));
        fs::permissions("/tmp/fakebin/killall", fs::perms::owner_all);
        const char *path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", ("/tmp/fakebin:" + old_path_).c_str(), 1);
        // Commands that a shell might run act in the working directory.
        fs::create_directories("/tmp/cwd");
        old_cwd_ = fs::current_path();
        fs::current_path("/tmp/cwd");
    }
    void TearDown() override {
        if (!old_path_.empty()) {
            setenv("PATH", old_path_.c_str(), 1);
            fs::current_path(old_cwd_);
        }
        ClientTest::TearDown();
    }
    std::string old_path_;
    fs::path old_cwd_;
};

std::string Filler(size_t n, uint32_t seed, bool text) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        unsigned char c = static_cast<unsigned char>(seed >> 16);
        if (text) c = static_cast<unsigned char>('a' + c % 26);
        // Neither a zero (which ends the text) nor white space (which ends a
        // value) among the binary bytes.
        if (c == 0 || std::strchr(" \t\r\n\v\f", c) != nullptr) c = 0xA5;
        s[i] = static_cast<char>(c);
    }
    return s;
}

TEST_F(HostileConfig, OpenRunsNoCommandAndWritesOnlyTheNamedDriverFile) {
    const std::string mib(1u << 20, 'x');
    std::string all_bytes;
    for (int i = 0; i < (1 << 20); ++i)
        all_bytes += static_cast<char>(i & 0xff);
    struct Case {
        const char *what;
        std::string content;
        const char *reset; // the driver file that gets "reset\n", or nullptr
    } cases[] = {
        {"1 MiB, the entry first", "port=/dev/ttyS1\n" + mib, "ttyS1"},
        {"1 MiB, the entry after the first 1023 bytes",
         std::string(2000, 'x') + "\nport=/dev/ttyS1\n" + mib, nullptr},
        {"1 MiB of every byte value after the entry", "port=/dev/ttyS3\n" + all_bytes, "ttyS3"},
        {"1 MiB on one line without a line end", "port=/dev/" + mib, nullptr},
        {"binary bytes around the entry",
         Filler(400, 7, false) + " port=/dev/ttyS2 " + Filler(4000, 8, false), "ttyS2"},
        {"a zero byte before the entry", std::string("junk\0port=/dev/ttyS1\n", 21), nullptr},
        {"no line end", "port=/dev/ttyS1", "ttyS1"},
        {"nothing after the key", "port=/dev/", nullptr},
        {"../ in the port name", "port=/dev/../../../tmp/escaped\n", nullptr},
        {"../ to a driver file of its own name", "port=/dev/../kr_serial/ttyS1\n", nullptr},
        {"; in the port name", "port=/dev/ttyS1;touch${IFS}pwned\n", nullptr},
        {"$(...) in the port name", "port=/dev/$(touch${IFS}pwned)\n", nullptr},
        {"`...` in the port name", "port=/dev/`touch${IFS}pwned`\n", nullptr},
        {"$(...) with a path in the port name", "port=/dev/$(touch${IFS}/tmp/pwned)\n", nullptr},
        {"a shell word after the name", "port=/dev/ttyS2 ;touch pwned\n", "ttyS2"},
    };
    const std::vector<std::string> roots = {"/tmp", "/usrdata", "/appset", "/sys/kernel/debug"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all("/sys/kernel/debug/kr_serial", ec);
        for (const char *port : {"ttyS1", "ttyS2", "ttyS3"})
            ASSERT_TRUE(WriteFile(std::string("/sys/kernel/debug/kr_serial/") + port, ""));
        ASSERT_TRUE(WriteFile(KBT_TLINI_PATH1, c.content));
        fs::remove("/tmp/commands.log", ec);
        const TreeSnapshot before = TakeSnapshot(roots);

        ASSERT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 0x0C), BT_OK);

        TreeSnapshot after = TakeSnapshot(roots);
        EXPECT_FALSE(ReadFile("/tmp/commands.log").has_value());
        after.erase("/tmp/commands.log");
        std::set<std::string> want;
        if (c.reset != nullptr) {
            const std::string path = std::string("/sys/kernel/debug/kr_serial/") + c.reset;
            want.insert(path);
            EXPECT_EQ(ReadFile(path).value_or(""), "reset\n");
        }
        EXPECT_EQ(ChangedEntries(before, after), want);
    }
}

} // namespace
