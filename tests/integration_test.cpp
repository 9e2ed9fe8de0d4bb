// The library against kbt-simd, the service simulator, running as a separate
// process on the real endpoint; and kbtctl, the command-line client, run as
// a process against it. The tools are found next to this test in the build
// tree: <build>/tests/integration_test and <build>/tools/{kbt-simd,kbtctl}.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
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
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "kbt_test.h"
#include "recorder.h"

using namespace kbttest;

namespace {

using Clock = std::chrono::steady_clock;

std::string ToolPath(const std::string &name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/')); // <build>/tests
    dir = dir.substr(0, dir.rfind('/')); // <build>
    return dir + "/tools/" + name;
}

// Where a child's standard input comes from and where else it runs.
struct ProcessIo {
    std::string stdin_path;       // a file instead of /dev/null (unless with_stdin)
    std::string err_path;         // standard error apart from standard output
    std::string cwd;              // working directory
    std::vector<std::string> env; // NAME=VALUE added to the environment
};

// A child process whose standard output and error go to a file, with an
// optional pipe to its standard input.
class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_fd_ >= 0) close(stdin_fd_);
    }

    bool Start(const std::vector<std::string> &argv, const std::string &out_path, bool with_stdin,
               const ProcessIo &io = {}) {
        out_path_ = out_path;
        std::vector<char *> env;
        // The added names come first: the first of two equal names counts.
        for (const auto &e : io.env)
            env.push_back(const_cast<char *>(e.c_str()));
        for (char **e = environ; *e != nullptr; ++e)
            env.push_back(*e);
        env.push_back(nullptr);
        // Everything the child needs is prepared before fork: after it, only
        // async-signal-safe calls until exec.
        std::vector<char *> args;
        // Under user-mode emulation (the armhf build) a program cannot start
        // another one directly; KBT_EMULATOR names the command that runs it.
        char *emulator = std::getenv("KBT_EMULATOR");
        if (emulator != nullptr && *emulator != '\0') args.push_back(emulator);
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in_pipe[2] = {-1, -1};
        if (out < 0) return false;
        if (with_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) {
            close(out);
            return false;
        }
        const int devnull =
            open(io.stdin_path.empty() ? "/dev/null" : io.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        const int err = io.err_path.empty() ? -1
                                            : open(io.err_path.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(with_stdin ? in_pipe[0] : devnull, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err >= 0 ? err : out, STDERR_FILENO);
            if (!io.cwd.empty() && chdir(io.cwd.c_str()) != 0) _exit(126);
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        close(out);
        if (err >= 0) close(err);
        if (devnull >= 0) close(devnull);
        if (with_stdin) {
            close(in_pipe[0]);
            stdin_fd_ = in_pipe[1];
        }
        return pid_ > 0;
    }

    void Write(const std::string &text) {
        if (stdin_fd_ < 0) return;
        ssize_t n = write(stdin_fd_, text.data(), text.size());
        (void)n;
    }
    void CloseStdin() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        stdin_fd_ = -1;
    }

    // The exit code, or -1 when the process did not end before the deadline
    // (or ended by a signal).
    int Wait(int timeout_ms) {
        if (pid_ <= 0) return -1;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    bool running() const { return pid_ > 0; }
    std::string Output() const { return ReadFile(out_path_).value_or(""); }

    // Waits until the output holds text.
    bool WaitOutput(const std::string &text, int timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Output().find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string out_path_;
};

// Runs kbtctl to its end; returns its exit code and its output (standard
// output and error together, or standard error into *errors when given).
int RunKbtctl(const std::vector<std::string> &args, std::string *output, int timeout_ms = 10000,
              ProcessIo io = {}, std::string *errors = nullptr) {
    static int serial = 0;
    std::vector<std::string> argv{ToolPath("kbtctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    const std::string out = "/tmp/kbt-it/kbtctl-" + std::to_string(++serial) + ".out";
    if (errors != nullptr) io.err_path = out + ".err";
    if (!p.Start(argv, out, false, io)) return -1;
    const int rc = p.Wait(timeout_ms);
    *output = p.Output();
    if (errors != nullptr) *errors = ReadFile(io.err_path).value_or("");
    return rc;
}

// kbtctl's JSON lines without their monotonic "ts" member (last in every
// event), for comparing the rest exactly.
std::string WithoutTs(const std::string &text) {
    static const std::regex ts_re(",\"ts\":[0-9]+\\.[0-9]{6}\\}");
    return std::regex_replace(text, ts_re, "}");
}

// The lines of a text.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Context words of the requests of one test that came back, per slot.
std::vector<long long> Ctxs(const Recorder &rec, const std::string &slot, size_t ctx_arg) {
    std::vector<long long> out;
    for (const auto &c : rec.calls())
        if (c.slot == slot && c.args.size() > ctx_arg) out.push_back(c.args[ctx_arg]);
    return out;
}

constexpr const char *kRoleVar = "INTEGRATION_ROLE";

// "load": two threads that each connect a queue and send, without a pause
// and until the process is killed, a frame that names no request.
int RunLoad() {
    auto send = [] {
        PipeQ *q = nullptr;
        int fd = -1;
        if (PipeQ_Connect(&q, "ipc:///tmp/kbt_ipc", 0, &fd, 0, 0) == 0) return;
        const std::vector<uint8_t> frame = Bytes().u32(0).u32(1).u32(0).vec();
        for (;;)
            PipeQ_SendItem(q, frame.data(), static_cast<uint32_t>(frame.size()), 0);
    };
    std::thread other(send);
    send();
    other.join();
    return 2;
}

const int kChildRole = [] {
    const char *role = std::getenv(kRoleVar);
    if (role == nullptr) return 0;
    if (std::string(role) == "load") _exit(RunLoad());
    _exit(1);
}();

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        mkdir("/tmp/kbt-it", 0755);
        mkdir("/tmp/inbox", 0755);
        mkdir("/usrdata/appset", 0755);
        mkdir("/usrdata/appset/bin", 0755);
        WriteFile("/usrdata/appset/bin/TL.INI", "port=/dev/ttyS1\nlocal_share_path=/tmp/share/\n");
    }

    void TearDown() override {
        if (hdl != nullptr) kbt_DelHdl(&hdl);
        if (sim.running()) {
            sim.Signal(SIGTERM);
            EXPECT_EQ(sim.Wait(10000), 0) << SimLog();
            EXPECT_NE(SimLog().find("kbt-simd: stopped"), std::string::npos) << SimLog();
        }
    }

    // Starts the simulator and connects a handle with the recorder's table.
    void StartSim(std::vector<std::string> args, uint8_t exclusive = 1) {
        std::vector<std::string> argv{ToolPath("kbt-simd")};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(access(argv[0].c_str(), X_OK), 0) << argv[0] << " is not built";
        ASSERT_TRUE(sim.Start(argv, "/tmp/kbt-it/sim.log", false));
        ASSERT_TRUE(sim.WaitOutput("listening on", 10000)) << SimLog();
        const SysCallback cb = rec.table();
        // The endpoint is bound once the line is out; a few tries cover a
        // transport that is still settling.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (hdl == nullptr && Clock::now() < deadline)
            hdl = kbt_CreatHdl(exclusive, &cb);
        ASSERT_NE(hdl, nullptr) << SimLog();
    }

    std::string SimLog() const { return sim.Output(); }

    bool Wait(const std::string &slot, size_t n = 1, int timeout_ms = 5000) {
        return LoopUntil(
            hdl, [&] { return rec.count(slot) >= n; }, timeout_ms);
    }

    void OpenRadio() {
        ASSERT_EQ(kbt_Open(hdl, 7, BT_PORT_NONE, 0, 0, 0, 0x99), BT_OK);
        ASSERT_TRUE(Wait("BtStateCb")) << SimLog();
        ASSERT_EQ(kbt_GetState(hdl), 1);
        rec.clear();
    }

    Process sim;
    Recorder rec;
    BtLibHdl *hdl = nullptr;
};

TEST_F(IntegrationTest, OpenRunsPowerSequenceAndReportsVersionsCloseLowersPower) {
    StartSim({"--version1", "FW-9.9", "--version2", "HOST-1.2"});
    ASSERT_EQ(kbt_Open(hdl, 7, 8, 0, 0, 0x123456, 0x51), BT_OK);
    ASSERT_TRUE(Wait("BtStateCb")) << SimLog();

    std::vector<std::vector<long long>> lines;
    for (const auto &c : rec.calls())
        if (c.slot == "PortCtrlCb") lines.push_back(c.args);
    const std::vector<std::vector<long long>> expected{
        {7, 0, 0x51}, {7, 1, 0x51}, {8, 1, 0x51}, {8, 0, 0x51}, {8, 1, 0x51}};
    EXPECT_EQ(lines, expected);
    auto open = rec.last("OpenBtCb");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->hdl, hdl);
    EXPECT_EQ(open->args, (std::vector<long long>{BT_OK, 0x51}));
    auto state = rec.last("BtStateCb");
    EXPECT_EQ(state->hdl, hdl);
    EXPECT_EQ(state->args[1], 1);
    EXPECT_EQ(kbt_GetState(hdl), 1);
    char v1[64], v2[64];
    ASSERT_EQ(kbt_GetBtVerInfo(hdl, v1, sizeof v1, v2, sizeof v2), BT_OK);
    EXPECT_STREQ(v1, "FW-9.9");
    EXPECT_STREQ(v2, "HOST-1.2");
    EXPECT_NE(SimLog().find("OpenBtReq hdl="), std::string::npos);
    EXPECT_NE(SimLog().find("ctx=0x51 power=7 reset=8"), std::string::npos) << SimLog();

    rec.clear();
    ASSERT_EQ(kbt_Close(hdl, 0x52), BT_OK);
    ASSERT_TRUE(Wait("BtStateCb")) << SimLog();
    const auto calls = rec.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].slot, "PortCtrlCb");
    EXPECT_EQ(calls[0].args, (std::vector<long long>{7, 0, 0x52}));
    EXPECT_EQ(calls[1].slot, "CloseBtCb");
    EXPECT_EQ(calls[1].args, (std::vector<long long>{BT_OK, 0x52}));
    EXPECT_EQ(rec.last("BtStateCb")->args[1], 0);
    EXPECT_EQ(kbt_GetState(hdl), 0);
    EXPECT_EQ(kbt_GetBtVerInfo(hdl, v1, sizeof v1, v2, sizeof v2), BT_ERR_NO_INFO);
}

TEST_F(IntegrationTest, NameAndScanModeSetsAreSeenByLaterGets) {
    StartSim({});
    const std::string name = "\xe7\xbb\x88\xe7\xab\xaf-Caf\xc3\xa9"; // UTF-8 text
    ASSERT_EQ(kbt_SetDevName(hdl, name.c_str(), 1), BT_OK);
    ASSERT_EQ(kbt_GetDevName(hdl, 2), BT_OK);
    ASSERT_TRUE(Wait("GetDevNameCb")) << SimLog();
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{BT_OK, 1}));
    auto got = rec.last("GetDevNameCb");
    EXPECT_EQ(got->args, (std::vector<long long>{BT_OK, 2}));
    EXPECT_EQ(got->data, name);

    // Modes 0 to 3 exist; anything else is refused and leaves the mode.
    struct Case {
        int32_t mode;
        int set_result;
        int mode_after;
    };
    const Case cases[] = {
        {0, BT_OK, 0}, {2, BT_OK, 2}, {7, BT_ERR_PARAM, 2}, {-1, BT_ERR_PARAM, 2}};
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        ++n;
        ASSERT_EQ(kbt_SetScanMode(hdl, c.mode, 10 + static_cast<uint32_t>(n)), BT_OK);
        ASSERT_EQ(kbt_GetScanMode(hdl, 20 + static_cast<uint32_t>(n)), BT_OK);
        ASSERT_TRUE(Wait("GetScanModeCb", n)) << SimLog();
        EXPECT_EQ(rec.last("SetScanModeCb")->args,
                  (std::vector<long long>{c.set_result, 10 + static_cast<long long>(n)}));
        EXPECT_EQ(rec.last("GetScanModeCb")->args,
                  (std::vector<long long>{BT_OK, c.mode_after, 20 + static_cast<long long>(n)}));
    }
}

TEST_F(IntegrationTest, PairingAsksForConfirmationAndKeepsRecordsByIndex) {
    StartSim({"--pair-record", "AA:AA:AA:AA:AA:AA"});
    const std::string remote = "00:11:22:33:44:55";
    // The radio must be on for pairing.
    ASSERT_EQ(kbt_ActivePair(hdl, remote.c_str(), 0, 0x1F), BT_OK);
    ASSERT_TRUE(Wait("PairActiveCb")) << SimLog();
    EXPECT_EQ(rec.last("PairActiveCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x1F}));
    OpenRadio();

    ASSERT_EQ(kbt_ActivePair(hdl, remote.c_str(), 0, 0x20), BT_OK);
    ASSERT_TRUE(Wait("PairInfoCb")) << SimLog();
    EXPECT_EQ(rec.last("PairActiveCb")->args, (std::vector<long long>{BT_OK, 0x20}));
    auto status = rec.last("PairStatusCb");
    EXPECT_EQ(status->args, (std::vector<long long>{1}));
    EXPECT_EQ(status->data, remote);
    auto info = rec.last("PairInfoCb");
    EXPECT_EQ(info->hdl, hdl);
    EXPECT_EQ(info->data, remote);
    EXPECT_TRUE(std::regex_match(info->data2, std::regex("[0-9]{6}"))) << info->data2;

    ASSERT_EQ(kbt_PairConfirm(hdl, remote.c_str(), 1, 0x21), BT_OK);
    ASSERT_TRUE(Wait("PairStatusCb", 2)) << SimLog();
    EXPECT_EQ(rec.last("PairConfirmCb")->args, (std::vector<long long>{BT_OK, 0x21}));
    EXPECT_EQ(rec.last("PairStatusCb")->args, (std::vector<long long>{2}));

    ASSERT_EQ(kbt_GetPairRecord(hdl, 0x22), BT_OK);
    ASSERT_TRUE(Wait("GetPairRecordCb")) << SimLog();
    auto records = rec.last("GetPairRecordCb");
    EXPECT_EQ(records->args, (std::vector<long long>{2, BT_OK, 0x22}));
    EXPECT_EQ(records->data, "AA:AA:AA:AA:AA:AA\n" + remote + "\n");

    ASSERT_EQ(kbt_DelPairRecord(hdl, 2, 0x23), BT_OK);
    ASSERT_EQ(kbt_DelPairRecord(hdl, 0, 0x24), BT_OK);
    ASSERT_EQ(kbt_GetPairRecord(hdl, 0x25), BT_OK);
    ASSERT_TRUE(Wait("GetPairRecordCb", 2)) << SimLog();
    EXPECT_EQ(Ctxs(rec, "DelPairRecordCb", 1), (std::vector<long long>{0x23, 0x24}));
    auto del = rec.calls();
    std::vector<long long> del_results;
    for (const auto &c : del)
        if (c.slot == "DelPairRecordCb") del_results.push_back(c.args[0]);
    EXPECT_EQ(del_results, (std::vector<long long>{BT_ERR_PARAM, BT_OK}));
    records = rec.last("GetPairRecordCb");
    EXPECT_EQ(records->args, (std::vector<long long>{1, BT_OK, 0x25}));
    EXPECT_EQ(records->data, remote + "\n");
}

TEST_F(IntegrationTest, SppEchoesEveryBlockSentOnAConnectedChannel) {
    StartSim({});
    OpenRadio();
    std::string block(3072, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 7) % 251);

    // Nothing goes out before the channel is up.
    ASSERT_EQ(kbt_SppSend(hdl, "x", 1, 0x40), BT_OK);
    ASSERT_TRUE(Wait("SppSendCb")) << SimLog();
    EXPECT_EQ(rec.last("SppSendCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0, 0x40}));

    ASSERT_EQ(kbt_SppConnect(hdl, "AA:BB:CC:DD:EE:FF", 0x41), BT_OK);
    ASSERT_TRUE(Wait("SppStateCb")) << SimLog();
    EXPECT_EQ(rec.last("SppStateCb")->args, (std::vector<long long>{0, 2}));
    EXPECT_EQ(kbt_GetSppState(hdl), 2);

    ASSERT_EQ(kbt_SppSend(hdl, block.data(), 3072, 0x42), BT_OK);
    ASSERT_TRUE(Wait("SppDataCb")) << SimLog();
    EXPECT_EQ(rec.last("SppSendCb")->args, (std::vector<long long>{BT_OK, 3072, 0x42}));
    auto echo = rec.last("SppDataCb");
    EXPECT_EQ(echo->hdl, hdl);
    EXPECT_EQ(echo->args, (std::vector<long long>{3072}));
    EXPECT_TRUE(echo->data == block) << "the echo differs from the block sent";
    EXPECT_EQ(rec.count("SppDataCb"), 1u);

    ASSERT_EQ(kbt_SppStop(hdl, 0x43), BT_OK);
    ASSERT_TRUE(Wait("SppStateCb", 2)) << SimLog();
    EXPECT_EQ(rec.last("SppStopCb")->args, (std::vector<long long>{BT_OK, 0x43}));
    EXPECT_EQ(kbt_GetSppState(hdl), 0);

    // Starting waits for a remote; the echo peer connects right away.
    rec.clear();
    ASSERT_EQ(kbt_SppStart(hdl, 0x44), BT_OK);
    ASSERT_TRUE(Wait("SppStateCb", 2)) << SimLog();
    EXPECT_EQ(rec.last("SppStartCb")->args, (std::vector<long long>{BT_OK, 0x44}));
    std::vector<long long> states;
    for (const auto &c : rec.calls())
        if (c.slot == "SppStateCb") states.push_back(c.args[1]);
    EXPECT_EQ(states, (std::vector<long long>{1, 2}));
}

TEST_F(IntegrationTest, FtpPushesStagedDataAndLinkedFilesUnderGbkNamesWithProgress) {
    StartSim({"--inbox", "/tmp/inbox", "--ftp-steps", "4", "--ftp-step-ms", "10"});
    OpenRadio();
    ASSERT_EQ(kbt_FtpOpen(hdl, "OPP", 0x30), BT_OK);
    ASSERT_TRUE(Wait("FtpStateCb")) << SimLog();
    EXPECT_EQ(rec.last("FtpOpenCb")->args, (std::vector<long long>{BT_OK, 0x30}));
    EXPECT_EQ(kbt_GetFtpState(hdl), 1);

    struct Push {
        const char *what;
        std::string remote; // GBK file name
        std::string utf8;   // its UTF-8 form
        bool as_file;
    };
    const Push pushes[] = {
        {"data", "/remote/dir/\xc4\xe3\xba\xc3.txt", "\xe4\xbd\xa0\xe5\xa5\xbd.txt", false},
        {"file", "/remote/\xce\xc4\xbc\xfe.bin", "\xe6\x96\x87\xe4\xbb\xb6.bin", true},
    };
    mkdir("/tmp/kbt-it/src", 0755);
    uint32_t ctx = 0x31;
    for (const auto &p : pushes) {
        SCOPED_TRACE(p.what);
        std::string content(p.as_file ? 100000 : 5000, '\0');
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 31 + (p.as_file ? 1 : 0)) & 0xff);
        rec.clear();
        if (p.as_file) {
            WriteFile("/tmp/kbt-it/src/photo.bin", content);
            ASSERT_EQ(kbt_FtpPutFile(hdl, p.remote.c_str(), "/tmp/kbt-it/src/photo.bin", ctx),
                      BT_OK);
        } else {
            ASSERT_EQ(kbt_FtpPutData(hdl, p.remote.c_str(), content.data(),
                                     static_cast<uint32_t>(content.size()), ctx),
                      BT_OK);
        }
        ASSERT_TRUE(Wait("FtpPushCb")) << SimLog();
        EXPECT_EQ(rec.last("FtpPushCb")->args, (std::vector<long long>{BT_OK, ctx}));
        // Progress: a few reports, never backwards, ending at 100 with the
        // session open again, all before the answer.
        std::vector<long long> percents;
        for (const auto &c : rec.calls()) {
            if (c.slot == "FtpPushCb") break;
            if (c.slot == "FtpStateCb") percents.push_back(c.args[0]);
        }
        ASSERT_GE(percents.size(), 3u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(percents.back(), 100);
        EXPECT_EQ(kbt_GetFtpState(hdl), 1);
        EXPECT_TRUE(ReadFile("/tmp/inbox/" + p.utf8) == content) << "inbox copy differs";
        struct stat st;
        ASSERT_EQ(lstat(("/tmp/share/" + p.utf8).c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), p.as_file);
        ++ctx;
    }

    // A name that reads as UTF-8 (one CJK character) is not linked, so
    // nothing stands in the share directory under it and the service cannot
    // read the file.
    rec.clear();
    const std::string utf8_name = "/remote/\xe4\xb8\xad.txt";
    ASSERT_EQ(kbt_FtpPutFile(hdl, utf8_name.c_str(), "/tmp/kbt-it/src/photo.bin", 0x40), BT_OK);
    ASSERT_TRUE(Wait("FtpPushCb")) << SimLog();
    EXPECT_EQ(rec.last("FtpPushCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x40}));
    EXPECT_EQ(rec.count("FtpStateCb"), 0u);
    EXPECT_NE(access("/tmp/inbox/\xe4\xb8\xad.txt", F_OK), 0);

    ASSERT_EQ(kbt_FtpClose(hdl, 0x41), BT_OK);
    ASSERT_TRUE(Wait("FtpStateCb")) << SimLog();
    EXPECT_EQ(rec.last("FtpCloseCb")->args, (std::vector<long long>{BT_OK, 0x41}));
    EXPECT_EQ(kbt_GetFtpState(hdl), 0);
}

TEST_F(IntegrationTest, ForcedResultIsAnsweredAndChangesNothing) {
    StartSim({"--result", "13=6", "--result", "OpenBt=fail"});
    ASSERT_EQ(kbt_Open(hdl, 7, BT_PORT_NONE, 0, 0, 0, 0x60), BT_OK);
    ASSERT_EQ(kbt_SetDevName(hdl, "changed", 0x61), BT_OK);
    ASSERT_EQ(kbt_GetDevName(hdl, 0x62), BT_OK);
    // The open request goes out from the loop after the power sequence, so
    // the name requests may be answered first; wait for all three answers.
    ASSERT_TRUE(LoopUntil(
        hdl, [&] { return rec.count("OpenBtCb") == 1 && rec.count("GetDevNameCb") == 1; }, 5000))
        << SimLog();
    EXPECT_EQ(rec.last("OpenBtCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x60}));
    EXPECT_EQ(rec.last("SetDevNameCb")->args, (std::vector<long long>{BT_ERR_FAIL, 0x61}));
    EXPECT_EQ(rec.last("GetDevNameCb")->data, "kbt-simd");
    // A failed open sends no radio state; a request after it is a barrier.
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x63), BT_OK);
    ASSERT_TRUE(Wait("GetScanModeCb")) << SimLog();
    EXPECT_EQ(rec.count("BtStateCb"), 0u);
    EXPECT_EQ(kbt_GetState(hdl), 0);
}

TEST_F(IntegrationTest, DroppedRequestIsNeverAnswered) {
    StartSim({"--drop", "GetDevName"});
    ASSERT_EQ(kbt_GetDevName(hdl, 0x70), BT_OK);
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x71), BT_OK);
    // Requests are handled in order, so the later answer proves that the
    // earlier request had its turn.
    ASSERT_TRUE(Wait("GetScanModeCb")) << SimLog();
    EXPECT_EQ(rec.count("GetDevNameCb"), 0u);
    EXPECT_NE(SimLog().find("fault: GetDevNameReq dropped"), std::string::npos) << SimLog();
}

TEST_F(IntegrationTest, DelayedAnswerComesLateWithoutHoldingUpOthers) {
    StartSim({"--delay", "14=1000"});
    const auto start = Clock::now();
    ASSERT_EQ(kbt_GetDevName(hdl, 0x80), BT_OK);
    ASSERT_EQ(kbt_GetScanMode(hdl, 0x81), BT_OK);
    ASSERT_TRUE(Wait("GetDevNameCb")) << SimLog();
    const auto elapsed = Clock::now() - start;
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].slot, "GetScanModeCb");
    EXPECT_EQ(calls[1].slot, "GetDevNameCb");
    EXPECT_EQ(calls[1].args, (std::vector<long long>{BT_OK, 0x80}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

TEST_F(IntegrationTest, ScriptedNotificationsReachEveryNewClient) {
    WriteFile("/tmp/kbt-it/script", "# delay id payload\n"
                                    "50 PairStatusInd hdl i:9 s:128:from\\sscript\n");
    StartSim({"--notify", "21:hdl i:0 i:7", "--script", "/tmp/kbt-it/script"});
    ASSERT_TRUE(Wait("PairStatusCb")) << SimLog();
    auto spp = rec.last("SppStateCb");
    ASSERT_TRUE(spp);
    EXPECT_EQ(spp->hdl, hdl);
    EXPECT_EQ(spp->args, (std::vector<long long>{0, 7}));
    EXPECT_EQ(kbt_GetSppState(hdl), 7);
    auto pair = rec.last("PairStatusCb");
    EXPECT_EQ(pair->args, (std::vector<long long>{9}));
    EXPECT_EQ(pair->data, "from script");
}

TEST_F(IntegrationTest, TwoClientProcessesEachGetOnlyTheirOwnAnswers) {
    StartSim({});
    // The other client: kbtctl without exclusive control, in a process of
    // its own, staying connected a while after its requests.
    Process other;
    ASSERT_TRUE(other.Start({ToolPath("kbtctl"), "--shared", "--json", "--timeout", "5"},
                            "/tmp/kbt-it/other.out", true));
    other.Write("name get\nscan get\nrecords\nname set refused\nspp send hello\nwait 1\n");
    other.CloseStdin();
    ASSERT_TRUE(sim.WaitOutput("(clients=2)", 10000)) << SimLog();

    ASSERT_EQ(kbt_SetDevName(hdl, "client-a", 0xA001), BT_OK);
    ASSERT_EQ(kbt_GetDevName(hdl, 0xA002), BT_OK);
    ASSERT_EQ(kbt_GetScanMode(hdl, 0xA003), BT_OK);
    ASSERT_EQ(kbt_GetPairRecord(hdl, 0xA004), BT_OK);
    ASSERT_TRUE(Wait("GetPairRecordCb")) << SimLog();
    // The first failure is kbtctl's exit code: the name set that the library
    // refused without exclusive control.
    EXPECT_EQ(other.Wait(15000), BT_ERR_NOT_EXCLUSIVE) << other.Output();
    // Anything the service sent this client before this last answer has
    // arrived once it is here.
    ASSERT_EQ(kbt_GetScanMode(hdl, 0xA005), BT_OK);
    ASSERT_TRUE(Wait("GetScanModeCb", 2)) << SimLog();

    std::set<long long> mine;
    for (const auto &c : rec.calls()) {
        EXPECT_EQ(c.hdl, hdl) << c.slot;
        mine.insert(c.args.back());
    }
    EXPECT_EQ(mine, (std::set<long long>{0xA001, 0xA002, 0xA003, 0xA004, 0xA005}));
    EXPECT_EQ(rec.calls().size(), 5u);

    const std::string out = other.Output();
    std::set<long long> theirs;
    const std::regex ctx_re("\"ctx\":([0-9]+)");
    std::smatch m;
    for (const auto &line : Lines(out))
        if (line.rfind("{\"event\":\"call\"", 0) != 0 && std::regex_search(line, m, ctx_re))
            theirs.insert(std::stoll(m[1]));
    // Context words 1, 2, 3 and 5 were answered; 4 never left the library,
    // and its call event names it.
    EXPECT_EQ(theirs, (std::set<long long>{1, 2, 3, 5})) << out;
    EXPECT_NE(out.find("\"fn\":\"kbt_SetDevName\",\"ret\":5,\"ret_name\":"
                       "\"BT_ERR_NOT_EXCLUSIVE\",\"ctx\":4,\"ts\":"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"event\":\"call\",\"fn\":\"kbt_SetDevName\",\"ret\":5"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"event\":\"GetDevName\""), std::string::npos) << out;
    EXPECT_EQ(out.find("\"hdl\":"), std::string::npos) << "an answer named another handle: " << out;
}

TEST_F(IntegrationTest, KbtctlExitCodesFollowTheResults) {
    StartSim({"--result", "SetScanMode=6", "--drop", "GetPairRecord"});
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output; // a piece of the output, or ""
    };
    const Case cases[] = {
        {{"--json", "name", "set", "ctl-name"},
         0,
         "{\"event\":\"SetDevName\",\"result\":0,\"result_name\":\"BT_OK\",\"ctx\":1}"},
        {{"--json", "name", "get"}, 0, "\"name\":\"ctl-name\""},
        {{"name", "get"}, 0, "GetDevName: result=0 (ok) name=\"ctl-name\" ctx=1"},
        {{"--shared", "name", "set", "x"}, BT_ERR_NOT_EXCLUSIVE, "BT_ERR_NOT_EXCLUSIVE"},
        {{"scan", "set", "1"}, BT_ERR_FAIL, "SetScanMode: result=6 (fail)"},
        {{"--json", "--timeout", "0.3", "records"}, 124, "{\"event\":\"timeout\""},
        {{"--json", "version"}, 0, "{\"event\":\"version\",\"library\":\"0.0.17\"}"},
        {{"name"}, 2, "usage: name set NAME | name get"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string out;
        EXPECT_EQ(RunKbtctl(c.args, &out), c.exit_code) << out;
        EXPECT_NE(WithoutTs(out).find(c.output), std::string::npos) << out;
    }
}

// Commands come from standard input of every kind: a regular file and
// /dev/null, which the poll loop cannot watch, are read directly.
TEST_F(IntegrationTest, KbtctlReadsCommandsFromAFileAndFromDevNull) {
    StartSim({});
    WriteFile("/tmp/kbt-it/cmds.txt", "name get\nscan get\n# a comment\nversion");
    ProcessIo from_file;
    from_file.stdin_path = "/tmp/kbt-it/cmds.txt";
    std::string out;
    EXPECT_EQ(RunKbtctl({}, &out, 10000, from_file), 0) << out;
    EXPECT_NE(out.find("GetDevName: result=0 (ok) name=\"kbt-simd\" ctx=1"), std::string::npos)
        << out;
    EXPECT_NE(out.find("GetScanMode: result=0 (ok)"), std::string::npos) << out;
    // The last line has no line feed and still runs.
    EXPECT_NE(out.find("version: 0.0.17"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot watch"), std::string::npos) << out;

    ProcessIo from_null;
    from_null.stdin_path = "/dev/null";
    EXPECT_EQ(RunKbtctl({"--json"}, &out, 10000, from_null), 0) << out;
    EXPECT_EQ(out, "");
}

// kbtctl's exit codes keep usage errors (2), local failures (70), an
// unreachable service (69) and the BtRet/Result codes apart, and with --json
// every failure ends in one error event on standard output.
TEST_F(IntegrationTest, KbtctlReportsEveryFailureWithItsOwnExitCodeAndJsonErrorEvent) {
    StartSim({"--result", "SetScanMode=6", "--result", "SetDevName=2", "--pair-record",
              "00:1A:7D:DA:71:13", "--pair-record", "AA:BB:CC:DD:EE:FF"});
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string kind; // the error event's kind, "" for success
    };
    const Case cases[] = {
        {{"help", "bogus"}, 2, "usage"},
        {{"bogus"}, 2, "usage"},
        {{"--bogus", "name", "get"}, 2, "usage"},
        {{"--timeout", "soon", "name", "get"}, 2, "usage"},
        {{"name"}, 2, "usage"},
        {{"spp", "send", "@/tmp/kbt-it/no-such-file"}, 70, "local"},
        {{"--shared", "name", "set", "x"}, BT_ERR_NOT_EXCLUSIVE, "call"},
        {{"scan", "set", "1"}, BT_ERR_FAIL, "answer"},
        // A Result of 2 would look like a usage error: it exits with 63.
        {{"name", "set", "x"}, 63, "answer"},
        {{"--timeout", "0.3", "spp", "connect", "00:1A:7D:DA:71:13"}, BT_ERR_FAIL, "answer"},
        {{"help", "name"}, 0, ""},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(RunKbtctl(args, &out, 10000, {}, &err), c.exit_code) << out << err;
        if (c.kind.empty()) {
            EXPECT_EQ(out.find("\"event\":\"error\""), std::string::npos) << out;
            continue;
        }
        const auto lines = Lines(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("{\"event\":\"error\",\"kind\":\"" + c.kind + "\",\"exit\":" +
                                         std::to_string(c.exit_code) + ",\"message\":\"",
                                     0),
                  0u)
            << out;
        EXPECT_EQ(err, "") << "a failure in --json mode went to standard error";
    }
    // The same failures without --json: a message on standard error, and the
    // same exit codes.
    std::string out, err;
    EXPECT_EQ(RunKbtctl({"help", "bogus"}, &out, 10000, {}, &err), 2);
    EXPECT_EQ(err, "kbtctl: no command \"bogus\" (try help)\n");
    EXPECT_EQ(RunKbtctl({"ftp", "putdata", "/remote/a.txt", "@/tmp/kbt-it/no-such-file"}, &out,
                        10000, {}, &err),
              70);
    EXPECT_NE(err.find("cannot read /tmp/kbt-it/no-such-file"), std::string::npos) << err;

    // Pairing records come as a JSON array, one member per record.
    EXPECT_EQ(RunKbtctl({"--json", "records"}, &out), 0) << out;
    EXPECT_NE(out.find("\"count\":2,\"records\":[\"00:1A:7D:DA:71:13\",\"AA:BB:CC:DD:EE:FF\"]"),
              std::string::npos)
        << out;
    EXPECT_EQ(RunKbtctl({"records"}, &out), 0) << out;
    EXPECT_NE(out.find("records=[\"00:1A:7D:DA:71:13\", \"AA:BB:CC:DD:EE:FF\"]"), std::string::npos)
        << out;
}

TEST_F(IntegrationTest, KbtctlWithoutAServiceExitsWith69) {
    KBT_REQUIRE_SANDBOX();
    std::string out, err;
    EXPECT_EQ(RunKbtctl({"--json", "name", "get"}, &out, 10000, {}, &err), 69) << out << err;
    EXPECT_EQ(out.rfind("{\"event\":\"error\",\"kind\":\"unreachable\",\"exit\":69,", 0), 0u)
        << out;
}

// An address is checked and shown as the library will write it: the fixed
// prefix and the low 24 bits. Wider values are refused, not cut.
TEST_F(IntegrationTest, KbtctlShowsTheAddressAsWrittenAndRefusesWiderOnes) {
    StartSim({});
    struct Case {
        std::string addr;
        int exit_code;
        std::string file; // the address file afterwards
    };
    const Case cases[] = {
        {"11:22:33:44:55:66", 2, ""},
        {"1234567", 2, ""},
        {"0x01000000", 2, ""},
        {"0", 2, ""},
        {"0A:5C:21:00:00:00", 2, ""},
        {"0x345678", 0, "0A:5C:21:34:56:78\n"},
        {"0a:5c:21:44:55:6f", 0, "0A:5C:21:44:55:6F\n"},
        {"ab:cd:ef", 0, "0A:5C:21:AB:CD:EF\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        unlink("/tmp/KRBT_BD_ADDR.INI");
        std::string out;
        EXPECT_EQ(RunKbtctl({"open", "7", "255", c.addr}, &out), c.exit_code) << out;
        if (c.exit_code != 0) {
            EXPECT_NE(out.find("kbtctl: usage: "), std::string::npos) << out;
            EXPECT_NE(access("/tmp/KRBT_BD_ADDR.INI", F_OK), 0) << "written although refused";
            EXPECT_EQ(out.find("port 7"), std::string::npos) << "the radio was opened: " << out;
            continue;
        }
        EXPECT_EQ(ReadFile("/tmp/KRBT_BD_ADDR.INI"), c.file);
        const std::string shown = c.file.substr(0, c.file.size() - 1);
        EXPECT_NE(out.find("address " + shown + " -> /tmp/KRBT_BD_ADDR.INI"), std::string::npos)
            << out;
    }
}

// A push needs a share directory; without one kbtctl says so before anything
// is staged (the library would stage into the working directory).
TEST_F(IntegrationTest, KbtctlRefusesAPushWithoutShareDirectoryBeforeStaging) {
    StartSim({});
    ASSERT_EQ(unlink("/usrdata/appset/bin/TL.INI"), 0);
    WriteFile("/tmp/kbt-it/photo.jpg", "jpeg bytes");
    ProcessIo in_work;
    in_work.cwd = "/tmp/kbt-it";
    const std::vector<std::vector<std::string>> pushes = {
        {"ftp", "putdata", "/remote/a.txt", "hello"},
        {"--json", "ftp", "putfile", "/remote/b.jpg", "photo.jpg"},
        {"localpath", "/remote/c.txt"},
    };
    for (const auto &args : pushes) {
        std::string joined;
        for (const auto &a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::string out;
        EXPECT_EQ(RunKbtctl(args, &out, 10000, in_work), 70) << out;
        EXPECT_NE(out.find("no share directory"), std::string::npos) << out;
    }
    EXPECT_NE(access("/tmp/kbt-it/a.txt", F_OK), 0) << "staged into the working directory";
    EXPECT_NE(access("/tmp/kbt-it/b.jpg", F_OK), 0) << "linked into the working directory";
    EXPECT_EQ(SimLog().find("FtpPush"), std::string::npos) << SimLog();
}

// kbtctl hands the library an absolute local path, so the link in the share
// directory leads back to the file whatever the working directory.
TEST_F(IntegrationTest, KbtctlPutFileLinksARelativeLocalPathAbsolutely) {
    StartSim({});
    WriteFile("/tmp/kbt-it/photo.jpg", "jpeg bytes");
    ProcessIo in_work;
    in_work.cwd = "/tmp/kbt-it";
    in_work.stdin_path = "/tmp/kbt-it/push.txt";
    WriteFile(
        in_work.stdin_path,
        "open 7 255\nftp open OPP\nftp putfile /remote/\\xc4\\xe3\\xba\\xc3.jpg ./photo.jpg\n");
    std::string out;
    EXPECT_EQ(RunKbtctl({"--timeout", "10"}, &out, 20000, in_work), 0) << out << SimLog();
    const std::string link = "/tmp/share/\xe4\xbd\xa0\xe5\xa5\xbd.jpg";
    char target[4096] = {0};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << out;
    EXPECT_STREQ(target, "/tmp/kbt-it/photo.jpg");
    EXPECT_EQ(ReadFile(link), "jpeg bytes");

    // A local file that is not there is refused before the library links
    // anything.
    EXPECT_EQ(
        RunKbtctl({"ftp", "putfile", "/remote/missing.jpg", "missing.jpg"}, &out, 10000, in_work),
        70)
        << out;
    EXPECT_NE(out.find("cannot read missing.jpg"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(lstat("/tmp/share/missing.jpg", &st), 0) << "a dangling link was left";
}

// A cached state means something only after the service's first report:
// without one kbtctl says that it does not know (exit 8).
TEST_F(IntegrationTest, KbtctlStateWaitsForTheFirstReportOrSaysItIsUnknown) {
    StartSim({});
    std::string out;
    EXPECT_EQ(RunKbtctl({"--timeout", "0.3", "state"}, &out), BT_ERR_NO_INFO) << out;
    EXPECT_NE(out.find("state: unknown: the service sent no BtState report within 0.3 s"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("state: 0"), std::string::npos) << out;
    ProcessIo session;
    session.stdin_path = "/tmp/kbt-it/state.txt";
    WriteFile(session.stdin_path, "open 7 255\nstate\nclose\nstate\n");
    EXPECT_EQ(RunKbtctl({"--json"}, &out, 10000, session), 0) << out;
    out = WithoutTs(out);
    const size_t open = out.find("{\"event\":\"state\",\"value\":1}");
    EXPECT_NE(open, std::string::npos) << out;
    EXPECT_NE(out.find("{\"event\":\"state\",\"value\":0}", open), std::string::npos) << out;
}

// Every argument the library would refuse is checked first, and the refusal
// names the argument and its limit; no request leaves.
TEST_F(IntegrationTest, KbtctlRefusesWhatTheLibraryWouldRefuseNamingTheArgument) {
    StartSim({});
    // One byte more than a push may carry, as a sparse file.
    const int fd = open("/tmp/kbt-it/big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 26214401), 0);
    close(fd);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message; // a piece of the error text
    };
    const Case cases[] = {
        {{"name", "set", std::string(128, 'n')},
         2,
         "NAME is 128 bytes; the library takes 1 to 127"},
        {{"ftp", "open", std::string(200, 'o')}, 2, "NAME is 200 bytes"},
        {{"open", "255", "255"}, 2, "POWER \"255\": the power line is a port number 0 to 254"},
        {{"power", "on", "255"}, 2, "POWER \"255\""},
        {{"open", "7", "256"},
         2,
         "RESET \"256\": the reset line is a port number 0 to 254, or 255"},
        {{"open", "7", "255", "34:56"}, 2, "ADDR is hexadecimal"},
        {{"pair", "zz"}, 2, "DEVICE \"zz\" is not a device address: six hexadecimal pairs"},
        {{"confirm", "00:1A:7D:DA:71"}, 2, "is not a device address"},
        {{"spp", "connect", "00-1A-7D-DA-71-13"}, 2, "is not a device address"},
        {{"remove", "zz"}, 2, "ADDR \"zz\" is not a device address"},
        {{"ftp", "putdata", "/remote/a.txt", "@/tmp/kbt-it/big.bin"},
         70,
         "is 26214401 bytes, more than the 26214400 allowed"},
        {{"ftp", "putdata", "/remote/", "x"}, 2, "needs a file name"},
        {{"spp", "send", "@/tmp"}, 70, "cannot read /tmp: is a directory, not a file"},
        {{"spp", "send", "@/dev/zero"}, 70, "is not a regular file"},
        {{"discoverable", "on"}, 2, "none is defined as discoverable; set the value"},
    };
    for (const auto &c : cases) {
        for (const bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            if (json) args.insert(args.begin(), "--json");
            SCOPED_TRACE(args[0] + " " + args[1] + (json ? " (json)" : ""));
            std::string out, err;
            EXPECT_EQ(RunKbtctl(args, &out, 10000, {}, &err), c.exit_code) << out << err;
            if (json) {
                const auto lines = Lines(out);
                ASSERT_EQ(lines.size(), 1u) << out;
                EXPECT_EQ(lines[0].rfind("{\"event\":\"error\",\"kind\":\"", 0), 0u) << out;
                EXPECT_EQ(err, "");
            } else {
                EXPECT_NE(err.find(c.message), std::string::npos) << err;
            }
        }
    }
    for (const char *request : {"SetDevNameReq", "OpenBtReq", "PairActiveReq", "PairConfirmReq",
                                "SppConnectReq", "FtpPushReq", "FtpOpenReq", "SppSendReq"})
        EXPECT_EQ(SimLog().find(request), std::string::npos) << request << " left:\n" << SimLog();
}

// A write error on standard output is a failure: nonzero exit and a message.
TEST_F(IntegrationTest, KbtctlFailsWhenStandardOutputCannotBeWritten) {
    StartSim({});
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--json", "name", "get"}, {"name", "get"}, {"--help"}, {"version"}}) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> argv{ToolPath("kbtctl")};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessIo io;
        io.err_path = "/tmp/kbt-it/full.err";
        Process p;
        ASSERT_TRUE(p.Start(argv, "/dev/full", false, io));
        EXPECT_EQ(p.Wait(10000), 74);
        EXPECT_NE(ReadFile(io.err_path)
                      .value_or("")
                      .find("kbtctl: cannot write standard output: No space left on device"),
                  std::string::npos)
            << ReadFile(io.err_path).value_or("");
    }
}

// --json for programs: every event has its members (a table of the schema
// in docs/kbtctl.md), a monotonic ts last, the Ctx of its request; a GBK name
// comes converted by the library's rule, with its bytes in hex.
TEST_F(IntegrationTest, KbtctlJsonEventsFollowTheSchema) {
    StartSim({"--name", "\xc4\xe3\xba\xc3", "--pair-record", "00:1A:7D:DA:71:13", "--ftp-steps",
              "2", "--ftp-step-ms", "10", "--drop", "GetPairRecord"});
    ProcessIo session;
    session.stdin_path = "/tmp/kbt-it/json.txt";
    WriteFile(session.stdin_path,
              "open 7 255 345678\nname get\nscan get\npair 00:1A:7D:DA:71:13\n"
              "confirm 00:1A:7D:DA:71:13\nspp connect 00:1A:7D:DA:71:13\nspp send hello\n"
              "ftp open OPP\nftp putdata /remote/a.txt hello --wait\nstate\nversions\n"
              "localpath /remote/a.txt\nversion\nshow\nrecords\nclose\n");
    std::string out;
    EXPECT_EQ(RunKbtctl({"--json", "--timeout", "0.5"}, &out, 20000, session), 124) << out;
    // The members of each event, in order after "event" and before "ts":
    // i an integer, s a string, a an array of strings; "?" marks a member
    // that may be absent.
    const std::map<std::string, std::vector<std::pair<std::string, char>>> schema = {
        {"call", {{"fn", 's'}, {"ret", 'i'}, {"ret_name", 's'}, {"ctx", 'i'}}},
        {"address", {{"written", 's'}, {"file", 's'}}},
        {"PortCtrl", {{"port", 'i'}, {"level", 'i'}, {"ctx", 'i'}}},
        {"OpenBt", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"CloseBt", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"PairActive", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"PairConfirm", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"FtpOpen", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"FtpPush", {{"result", 'i'}, {"result_name", 's'}, {"ctx", 'i'}}},
        {"BtState", {{"state", 'i'}, {"value", 'i'}}},
        {"SppState", {{"state", 'i'}, {"value", 'i'}}},
        {"FtpState", {{"state", 'i'}, {"value", 'i'}}},
        {"GetDevName",
         {{"result", 'i'}, {"result_name", 's'}, {"name", 's'}, {"name_hex", 's'}, {"ctx", 'i'}}},
        {"GetScanMode", {{"result", 'i'}, {"result_name", 's'}, {"mode", 'i'}, {"ctx", 'i'}}},
        {"PairStatus", {{"value", 'i'}, {"block", 's'}}},
        {"PairInfo", {{"block1", 's'}, {"block2", 's'}}},
        {"SppSend", {{"result", 'i'}, {"result_name", 's'}, {"value", 'i'}, {"ctx", 'i'}}},
        {"SppData", {{"len", 'i'}, {"text", 's'}, {"hex", 's'}}},
        {"state", {{"value", 'i'}}},
        {"versions", {{"ver1", 's'}, {"ver2", 's'}}},
        {"localpath", {{"path", 's'}}},
        {"version", {{"library", 's'}}},
        {"show",
         {{"radio", 's'},
          {"name", 's'},
          {"name_hex", 's'},
          {"scan_mode", 's'},
          {"ver1", 's'},
          {"ver2", 's'},
          {"link", 's'},
          {"reconnects", 'i'},
          {"spp", 's'},
          {"ftp", 's'}}},
        {"timeout", {{"waiting_for", 's'}, {"ctx", 'i'}, {"ms", 'i'}}},
        {"error", {{"kind", 's'}, {"exit", 'i'}, {"message", 's'}}},
    };
    static const std::regex member(
        R"re(^,"([a-z_0-9]+)":("(?:[^"\\]|\\.)*"|-?[0-9]+|\[("(?:[^"\\]|\\.)*",?)*\]))re");
    static const std::regex head(R"re(^\{"event":"([A-Za-z]+)")re");
    static const std::regex tail(R"re(,"ts":([0-9]+\.[0-9]{6})\}$)re");
    double last_ts = 0;
    std::set<std::string> events;
    for (const auto &line : Lines(out)) {
        SCOPED_TRACE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head));
        const std::string event = m[1];
        events.insert(event);
        std::smatch t;
        ASSERT_TRUE(std::regex_search(line, t, tail));
        const double ts = std::stod(t[1]);
        EXPECT_GE(ts, last_ts);
        last_ts = ts;
        const auto it = schema.find(event);
        ASSERT_NE(it, schema.end()) << "an event the schema does not list";
        std::string rest = line.substr(m.length(0), line.size() - m.length(0) - t.length(0));
        for (const auto &[key, type] : it->second) {
            std::smatch f;
            ASSERT_TRUE(std::regex_search(rest, f, member)) << key << " missing in " << rest;
            EXPECT_EQ(f[1], key);
            const char got = f[2].str()[0] == '"' ? 's' : f[2].str()[0] == '[' ? 'a' : 'i';
            EXPECT_EQ(got, type) << key;
            rest = f.suffix();
        }
        EXPECT_EQ(rest, "") << "members the schema does not list";
    }
    for (const char *e :
         {"call",        "address",    "PortCtrl", "OpenBt",   "BtState",  "GetDevName",
          "GetScanMode", "PairStatus", "PairInfo", "SppState", "SppSend",  "SppData",
          "FtpOpen",     "FtpState",   "FtpPush",  "state",    "versions", "localpath",
          "version",     "show",       "timeout",  "error"})
        EXPECT_EQ(events.count(e), 1u) << e << " not seen in\n" << out;
    // The name's bytes are GBK: converted by the library's rule, and in hex.
    EXPECT_NE(out.find("\"name\":\"\xe4\xbd\xa0\xe5\xa5\xbd\",\"name_hex\":\"c4e3bac3\""),
              std::string::npos)
        << out;
    // The dropped request's call names its Ctx, and so does its time-out.
    EXPECT_NE(out.find("\"fn\":\"kbt_GetPairRecord\",\"ret\":0,\"ret_name\":\"BT_OK\",\"ctx\":12"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"event\":\"timeout\",\"waiting_for\":\"GetPairRecord\",\"ctx\":12,"),
              std::string::npos)
        << out;
}

// A one-shot ends on its outcome; Ctrl-C during a push says that the push
// goes on in the service and how to stop it, and that way stops it.
TEST_F(IntegrationTest, KbtctlInterruptedPushSaysItGoesOnAndFtpCloseStopsIt) {
    StartSim({"--ftp-steps", "100", "--ftp-step-ms", "200"});
    std::string out;
    ASSERT_EQ(RunKbtctl({"open", "7", "255"}, &out), 0) << out;
    ASSERT_EQ(RunKbtctl({"ftp", "open", "OPP"}, &out), 0) << out;
    Process push;
    ASSERT_TRUE(push.Start({ToolPath("kbtctl"), "ftp", "putdata", "/remote/long.txt", "data"},
                           "/tmp/kbt-it/push.out", false));
    ASSERT_TRUE(push.WaitOutput("FtpState: state=2 value=1", 20000)) << push.Output();
    push.Signal(SIGINT);
    EXPECT_EQ(push.Wait(10000), 130) << push.Output();
    EXPECT_NE(push.Output().find("interrupted while waiting for FtpPush; the push goes on in the "
                                 "service (kbtctl only stopped waiting): \"ftp close\" ends the "
                                 "session and stops it"),
              std::string::npos)
        << push.Output();
    EXPECT_EQ(SimLog().find("cancelled"), std::string::npos) << SimLog();
    ASSERT_EQ(RunKbtctl({"ftp", "close"}, &out), 0) << out;
    EXPECT_NE(SimLog().find("push of /tmp/share/long.txt cancelled: session closed"),
              std::string::npos)
        << SimLog();
}

// The usual shell's habits: power on|off with default ports, show, remove by
// address; the help fits 80 columns.
TEST_F(IntegrationTest, KbtctlPowerShowRemoveAndAHelpOfEightyColumns) {
    StartSim({"--pair-record", "00:1A:7D:DA:71:13", "--pair-record", "AA:BB:CC:DD:EE:FF"});
    ProcessIo session;
    session.stdin_path = "/tmp/kbt-it/habits.txt";
    WriteFile(session.stdin_path,
              "power on\nshow\nremove aa:bb:cc:dd:ee:ff\nrecords\npower off\nstate\n");
    std::string out;
    EXPECT_EQ(RunKbtctl({}, &out, 20000, session), 0) << out;
    EXPECT_NE(out.find("port 7 -> 1"), std::string::npos) << out;
    EXPECT_NE(out.find("radio:      on (1)\nname:       \"kbt-simd\"\nscan mode:  3\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("records=[\"00:1A:7D:DA:71:13\"]"), std::string::npos) << out;
    EXPECT_NE(out.find("state: 0"), std::string::npos) << out;
    EXPECT_EQ(RunKbtctl({"remove", "11:22:33:44:55:66"}, &out), BT_ERR_FAIL) << out;
    EXPECT_NE(out.find("no pairing record for 11:22:33:44:55:66"), std::string::npos) << out;

    std::vector<std::string> pages{"--help", "help"};
    std::string table;
    ASSERT_EQ(RunKbtctl({"help"}, &table), 0);
    for (const auto &line : Lines(table))
        if (line.rfind("  ", 0) == 0)
            pages.push_back("help " + line.substr(2, line.find(' ', 2) - 2));
    EXPECT_GT(pages.size(), 20u);
    for (const auto &page : pages) {
        SCOPED_TRACE(page);
        std::vector<std::string> args;
        std::istringstream words(page);
        for (std::string w; words >> w;)
            args.push_back(w);
        ASSERT_EQ(RunKbtctl(args, &out), 0) << out;
        for (const auto &line : Lines(out))
            EXPECT_LE(line.size(), 80u) << line;
    }
}

// Standard output holds kbtctl's lines and nothing else, whatever the
// logging backend prints (libdlt's notices when no daemon runs); with -v the
// records go to standard error.
TEST_F(IntegrationTest, KbtctlStandardOutputHoldsOnlyItsOwnLines) {
    StartSim({});
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        std::vector<std::string> args{"--json", "name", "get"};
        if (verbose) args.insert(args.begin(), "-v");
        std::string out, err;
        EXPECT_EQ(RunKbtctl(args, &out, 10000, {}, &err), 0) << out << err;
        const auto lines = Lines(out);
        ASSERT_EQ(lines.size(), 2u) << out;
        for (const auto &line : lines)
            EXPECT_TRUE(line.rfind("{\"event\":", 0) == 0 && line.back() == '}') << line;
        if (verbose)
            EXPECT_NE(err.find("GetDevName,Hdl="), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("GetDevName,Hdl="), std::string::npos) << err;
    }
}

// The radio open resets the serial port that TL.INI names as
// "port=/dev/<name>".
TEST_F(IntegrationTest, KbtctlOpenResetsTheSerialPortThatTlIniNames) {
    StartSim({});
    std::error_code ec;
    std::filesystem::create_directories("/sys/kernel/debug/kr_serial", ec);
    ASSERT_FALSE(ec) << ec.message();
    WriteFile("/sys/kernel/debug/kr_serial/ttyS1", "");
    std::string out;
    EXPECT_EQ(RunKbtctl({"open", "7", "255"}, &out), 0) << out;
    EXPECT_EQ(ReadFile("/sys/kernel/debug/kr_serial/ttyS1"), "reset\n");
}

// A client that speaks the wire directly, to check the frames the service
// sends byte for byte and to send frames the library never would.
class RawClient {
public:
    RawClient() { PipeQ_Connect(&q_, "ipc:///tmp/kbt_ipc", 0, &fd_, 0, 0); }
    ~RawClient() {
        if (q_ != nullptr) PipeQ_Del(&q_);
    }
    bool connected() const { return q_ != nullptr; }
    bool SendRaw(const std::vector<uint8_t> &bytes) {
        return PipeQ_SendItem(q_, bytes.data(), static_cast<uint32_t>(bytes.size()), 0) != 0;
    }
    bool Send(uint32_t id, const Bytes &payload) {
        Bytes frame;
        frame.u32(id).u32(1).u32(static_cast<uint32_t>(payload.size()));
        frame.raw(payload.vec().data(), payload.size());
        return SendRaw(frame.vec());
    }
    // The next frame, or nullopt when none arrives in time.
    std::optional<Frame> Next(int timeout_ms = 3000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            Frame f;
            f.bytes.resize(PIPEQ_ITEM_MAX);
            uint32_t len = 0;
            if (PipeQ_RecvItem(q_, f.bytes.data(), PIPEQ_ITEM_MAX, &len, nullptr) != 0 && len > 0) {
                f.bytes.resize(len);
                return f;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 20);
        }
    }

private:
    PipeQ *q_ = nullptr;
    int fd_ = -1;
};

TEST_F(IntegrationTest, EveryAnswerAndNotificationHasTheServiceLayout) {
    StartSim({"--radio-open", "--pair-record", "11:22", "--ftp-step-ms", "0"});
    RawClient raw;
    ASSERT_TRUE(raw.connected());
    const uint32_t H = 0x00C0FFEE;
    ASSERT_TRUE(raw.Send(2, Bytes().u32(0).u32(H)));
    mkdir("/tmp/share", 0755);
    WriteFile("/tmp/share/raw.bin", "0123456789");

    struct Case {
        const char *what;
        uint32_t id;
        Bytes payload;
        size_t answer_len; // whole frame
        size_t hdl_off;    // in the answer's payload
        size_t ctx_off;
        uint32_t ctx;
        // The notifications that follow, in order: id and frame length.
        std::vector<std::pair<uint32_t, size_t>> notes;
    };
    const Case cases[] = {
        {"SetDevName", 13, Bytes().str("raw", 128).u32(H).u32(1), 24, 4, 8, 1, {}},
        {"GetDevName", 14, Bytes().u32(H).u32(2), 152, 132, 136, 2, {}},
        {"SetScanMode", 15, Bytes().i32(1).u32(H).u32(3), 24, 4, 8, 3, {}},
        {"GetScanMode", 16, Bytes().u32(H).u32(4), 28, 8, 12, 4, {}},
        {"GetPairRecord", 9, Bytes().u32(H).u32(5), 12 + 16 + 6 + 1, 4, 8, 5, {}},
        {"DelPairRecord", 10, Bytes().i32(0).u32(H).u32(6), 24, 4, 8, 6, {}},
        {"PairActive",
         12,
         Bytes().i32(0).str("AB", 128).u32(H).u32(7),
         24,
         4,
         8,
         7,
         {{7, 148}, {6, 272}}},
        {"PairConfirm", 8, Bytes().i32(1).str("AB", 128).u32(H).u32(8), 24, 4, 8, 8, {{7, 148}}},
        {"SppConnect", 26, Bytes().str("AB", 128).u32(H).u32(9), 24, 4, 8, 9, {{21, 24}}},
        {"SppSend", 19, Bytes().u32(H).u32(10).u32(3).raw("a\0b", 3), 28, 8, 12, 10, {{20, 23}}},
        {"SppStop", 18, Bytes().u32(H).u32(11), 24, 4, 8, 11, {{21, 24}}},
        {"SppStart", 17, Bytes().u32(H).u32(12), 24, 4, 8, 12, {{21, 24}, {21, 24}}},
        {"FtpOpen", 23, Bytes().str("OPP", 128).u32(H).u32(13), 24, 4, 8, 13, {{22, 24}}},
        {"FtpPush",
         25,
         Bytes()
             .str("/r", 256)
             .str("raw.bin", 256)
             .str("/tmp/share/", 256)
             .str("raw.bin", 256)
             .u32(H)
             .u32(14),
         24,
         4,
         8,
         14,
         {{22, 24}, {22, 24}, {22, 24}, {22, 24}, {22, 24}}},
        {"FtpClose", 24, Bytes().u32(H).u32(15), 24, 4, 8, 15, {{22, 24}}},
        {"OpenBt", 4, Bytes().i32(7).i32(255).u32(H).u32(16), 36, 16, 20, 16, {{1, 536}}},
        // Closing the radio takes the SPP channel down first.
        {"CloseBt", 5, Bytes().u32(H).u32(17), 24, 4, 8, 17, {{21, 24}, {1, 536}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(raw.Send(c.id, c.payload));
        bool answered = false;
        std::vector<std::pair<uint32_t, size_t>> seen;
        // Read until the answer and every expected notification are in.
        while (!answered || seen.size() < c.notes.size()) {
            auto f = raw.Next();
            ASSERT_TRUE(f) << SimLog();
            EXPECT_EQ(f->payload_len(), f->size() - 12);
            if (f->id() == c.id && !answered) {
                answered = true;
                EXPECT_EQ(f->type(), 2u);
                EXPECT_EQ(f->size(), c.answer_len);
                EXPECT_EQ(f->word(0), 0u) << "result";
                EXPECT_EQ(f->word(c.hdl_off), H);
                EXPECT_EQ(f->word(c.ctx_off), c.ctx);
                continue;
            }
            ASSERT_LT(seen.size(), c.notes.size()) << "unexpected message " << f->id();
            EXPECT_EQ(f->type(), 3u);
            EXPECT_EQ(f->word(0), H);
            seen.emplace_back(f->id(), f->size());
        }
        EXPECT_EQ(seen, c.notes);
    }

    // Frames the service cannot use draw no answer; the next good request
    // is answered as usual.
    ASSERT_TRUE(raw.SendRaw({1, 2, 3}));
    ASSERT_TRUE(raw.SendRaw(Bytes().u32(14).u32(1).u32(99).u32(H).u32(1).vec()));
    ASSERT_TRUE(raw.Send(11, Bytes().u32(H).u32(1)));
    ASSERT_TRUE(raw.Send(13, Bytes().str("short", 20)));
    ASSERT_TRUE(raw.Send(14, Bytes().u32(H).u32(0x77)));
    auto f = raw.Next();
    ASSERT_TRUE(f) << SimLog();
    EXPECT_EQ(f->id(), 14u);
    EXPECT_EQ(f->word(136), 0x77u) << SimLog();
    EXPECT_EQ(f->str(4, 128), "raw");
    EXPECT_NE(SimLog().find("malformed"), std::string::npos) << SimLog();
}

TEST_F(IntegrationTest, SimulatorEndsCleanlyOnInterrupt) {
    StartSim({});
    kbt_DelHdl(&hdl);
    ASSERT_TRUE(sim.WaitOutput("client del", 5000)) << SimLog();
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(10000), 0) << SimLog();
    EXPECT_NE(SimLog().find("kbt-simd: stopped by signal 2"), std::string::npos) << SimLog();
}

// Clients in other processes that send without a pause keep the
// simulator's queue full for as long as they run; its timers still run (a
// delayed answer comes) and a SIGTERM still stops it, since its loop gives
// them their turn while items keep arriving.
TEST_F(IntegrationTest, SimulatorRunsItsTimersAndStopsOnSigtermUnderContinuousLoad) {
    StartSim({"--delay", "14=50"});
    constexpr int kLoaders = 6;
    std::vector<pid_t> load;
    for (int i = 0; i < kLoaders; ++i) {
        load.push_back(SpawnSelf(kRoleVar, "load"));
        ASSERT_GT(load.back(), 0);
    }
    ASSERT_TRUE(sim.WaitOutput("is no request", 10000)) << "no load arrived";
    ASSERT_EQ(kbt_GetDevName(hdl, 0x61), BT_OK);
    EXPECT_TRUE(Wait("GetDevNameCb", 1, 10000)) << "the delayed answer never came under load";
    kbt_DelHdl(&hdl);
    sim.Signal(SIGTERM);
    // The load goes on until the simulator has ended (or the deadline).
    const int rc = sim.Wait(20000);
    for (pid_t pid : load) {
        kill(pid, SIGKILL);
        WaitExit(pid);
    }
    EXPECT_EQ(rc, 0) << "kbt-simd did not act on SIGTERM under load";
    EXPECT_NE(SimLog().find("kbt-simd: stopped by signal 15"), std::string::npos);
}

// The simulator ends as a crash would after --exit-after messages; the
// handle sees the loss and, once a new simulator listens, comes back by
// itself: the new one hears of it first, and its answers arrive again.
TEST_F(IntegrationTest, HandleComesBackAfterTheSimulatorExitsAndStartsAgain) {
    // The handle's CreatHdlReq, then one GetDevNameReq: the simulator exits
    // after the second message, which it has answered.
    StartSim({"--exit-after", "2"});
    ASSERT_EQ(kbt_GetDevName(hdl, 0x41), BT_OK);
    ASSERT_TRUE(Wait("GetDevNameCb")) << SimLog();
    EXPECT_EQ(sim.Wait(10000), 0) << SimLog();
    EXPECT_NE(SimLog().find("kbt-simd: exiting after 2 received"), std::string::npos) << SimLog();
    int up = -1;
    uint32_t reconnects = 0;
    ASSERT_TRUE(LoopUntil(
        hdl,
        [&] {
            kbt_GetLinkState(hdl, &up, &reconnects);
            return up == 0;
        },
        5000));

    std::vector<std::string> argv{ToolPath("kbt-simd")};
    ASSERT_TRUE(sim.Start(argv, "/tmp/kbt-it/sim2.log", false));
    ASSERT_TRUE(sim.WaitOutput("listening on", 10000)) << SimLog();
    ASSERT_TRUE(LoopUntil(
        hdl,
        [&] {
            kbt_GetLinkState(hdl, &up, &reconnects);
            return up == 1;
        },
        5000))
        << SimLog();
    EXPECT_EQ(reconnects, 1u);
    ASSERT_EQ(kbt_GetDevName(hdl, 0x42), BT_OK);
    ASSERT_TRUE(Wait("GetDevNameCb", 2)) << SimLog();
    EXPECT_EQ(rec.last("GetDevNameCb")->args, (std::vector<long long>{BT_OK, 0x42}));
    const std::string log = SimLog();
    const size_t created = log.find("CreatHdlReq");
    ASSERT_NE(created, std::string::npos) << log;
    EXPECT_LT(created, log.find("GetDevNameReq")) << log;
}

} // namespace
