// Serial port recovery as kbt_Open runs it: a real process named brlinkd is
// ended (found by name through /proc), and the reset goes straight into the serial
// driver's file (the sandbox's empty tmpfs at /sys/kernel/debug).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// A copy of sleep installed as "brlinkd", so that it is found by its name.
class Brlinkd {
public:
    Brlinkd() {
        char tmpl[] = "/tmp/brlinkd-bin.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        if (!dir_.empty()) fs::copy_file("/bin/sleep", dir_ / "brlinkd");
    }
    ~Brlinkd() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Starts one brlinkd. With term_blocked, SIGTERM stays pending instead of
    // ending it, so a test can see whether one was sent at all.
    pid_t start(bool term_blocked) {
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
        const std::string path = (dir_ / "brlinkd").string();
        char arg0[] = "brlinkd";
        char arg1[] = "120";
        char *argv[] = {arg0, arg1, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
        if (pid <= 0) return -1;
        pids_.push_back(pid);
        // The process name, which the end of brlinkd matches, is set by the exec.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (Comm(pid) != "brlinkd" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Comm(pid) == "brlinkd" ? pid : -1;
    }

    // The signal that ended pid, 0 when it did not end within the deadline.
    int waitEnd(pid_t pid, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Whether a SIGTERM sent to the process is waiting (it is blocked there).
    static bool TermPending(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("ShdPnd:", 0) == 0) {
                unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
                return (bits >> (SIGTERM - 1)) & 1u;
            }
        }
        return false;
    }

private:
    static std::string Comm(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        return name;
    }
    void forget(pid_t pid) {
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

    Brlinkd brlinkd;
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
        pid_t first = brlinkd.start(false);
        pid_t second = brlinkd.start(false);
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);

        EXPECT_EQ(kbt_Open(hdl, 3, BT_PORT_NONE, 0, 0, 0, 1), BT_OK);
        EXPECT_EQ(brlinkd.waitEnd(first), SIGTERM);
        EXPECT_EQ(brlinkd.waitEnd(second), SIGTERM);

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

    pid_t pid = brlinkd.start(true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kbt_Open(nullptr, 3, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(hdl, BT_PORT_NONE, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(no_port, 3, 7, 0, 0, 0x123456, 1), BT_ERR_PARAM);
    EXPECT_EQ(kbt_Open(shared, 3, 7, 0, 0, 0x123456, 1), BT_ERR_NOT_EXCLUSIVE);

    // The signal is queued by kill() before kbt_Open returns, so a SIGTERM
    // sent would already be pending here.
    EXPECT_FALSE(Brlinkd::TermPending(pid));
    EXPECT_EQ(ReadFile(kSerialDir / "ttyS1"), "");
    EXPECT_TRUE(logs->records().empty());

    // The same observation sees an open that goes through.
    EXPECT_EQ(kbt_Open(hdl, 3, 7, 0, 0, 0, 1), BT_OK);
    EXPECT_TRUE(Brlinkd::TermPending(pid));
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

} // namespace
