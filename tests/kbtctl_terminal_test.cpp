// kbtctl's interactive mode on a real pseudo-terminal against kbt-simd: the
// line editor keeps working across commands and while callbacks print, with
// history, Tab completion, Ctrl-C and Ctrl-D.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kbt_test.h"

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

// argv with the emulator in front when the tools run under one (armhf).
std::vector<std::string> Command(const std::string &tool, std::vector<std::string> args) {
    std::vector<std::string> argv;
    if (const char *emulator = std::getenv("KBT_EMULATOR"); emulator != nullptr && *emulator)
        argv.push_back(emulator);
    argv.push_back(ToolPath(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Starts argv with the extra environment; on a new pseudo-terminal when
// master is given, else with output into out_path. Returns the pid.
pid_t Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            int *master, const std::string &out_path = "/dev/null") {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> env;
    for (const auto &e : extra_env)
        env.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0) env.push_back(*e);
    env.push_back(nullptr);
    if (master != nullptr) {
        const pid_t pid = forkpty(master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
        return pid;
    }
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// The exit status of pid, or -1 when it does not end before the deadline
// (it is killed then).
int Reap(pid_t pid, int timeout_ms, const std::function<void()> &meanwhile = {}) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        if (meanwhile) meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a terminal shows, read from its master side.
class Screen {
public:
    explicit Screen(int master) : master_(master) {}
    // Reads until text appears at or after from; false at the deadline.
    bool WaitFor(const std::string &text, size_t from = 0) {
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (seen_.find(text, from) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            Drain(50);
        }
        return true;
    }
    void Drain(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, ms) > 0) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) seen_.append(buf, static_cast<size_t>(n));
        }
    }
    void Type(const std::string &keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    const std::string &seen() const { return seen_; }
    size_t mark() const { return seen_.size(); }

private:
    int master_;
    std::string seen_;
};

TEST(KbtctlTerminalTest, EditingHistoryCompletionAndInterruptsSurviveCommandsAndCallbacks) {
    KBT_REQUIRE_SANDBOX();
    mkdir("/tmp/kbt-term", 0755);
    ASSERT_TRUE(WriteFile("/tmp/kbt-term/payload.txt", "data"));
    int version_master = -1;
    const pid_t vpid = Spawn(Command("kbtctl", {"--version"}), {}, &version_master);
    Screen version(version_master);
    ASSERT_TRUE(version.WaitFor("kbtctl with libkbt")) << version.seen();
    version.Drain(200);
    Reap(vpid, 10000);
    close(version_master);
    if (version.seen().find("(line editing)") == std::string::npos)
        GTEST_SKIP() << "kbtctl is built without libedit: " << version.seen();

    // The service never answers GetPairRecord: a command that waits.
    const pid_t sim = Spawn(Command("kbt-simd", {"--drop", "GetPairRecord"}), {}, nullptr,
                            "/tmp/kbt-term/sim.log");
    const auto sim_log = [] { return ReadFile("/tmp/kbt-term/sim.log").value_or(""); };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sim_log().find("listening on") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(sim_log().find("listening on"), std::string::npos) << sim_log();

    int master = -1;
    // Without exclusive control, so that another client can open the radio.
    const pid_t pid = Spawn(Command("kbtctl", {"--shared", "--timeout", "60"}),
                            {"TERM=xterm", "KBTCTL_HISTORY=/tmp/kbt-term/history"}, &master);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    Screen term(master);

    // A command, and the prompt back in the editor's mode after it.
    ASSERT_TRUE(term.WaitFor("kbt[?]> ")) << term.seen();
    term.Type("name get\r");
    ASSERT_TRUE(term.WaitFor("GetDevName: result=0 (ok) name=\"kbt-simd\" ctx=1")) << term.seen();
    ASSERT_TRUE(term.WaitFor("kbt[?]> ", term.mark() - 8)) << term.seen();

    // A callback while a line is half typed: printed above, the prompt (now
    // with the radio on) and the typed text drawn again below it.
    term.Type("na");
    ASSERT_TRUE(term.WaitFor("kbt[?]> na")) << term.seen();
    size_t mark = term.mark();
    const pid_t opener = Spawn(Command("kbtctl", {"open", "7", "255"}), {}, nullptr);
    EXPECT_EQ(Reap(opener, 20000, [&] { term.Drain(5); }), 0);
    ASSERT_TRUE(term.WaitFor("BtState: state=1", mark)) << term.seen();
    ASSERT_TRUE(term.WaitFor("kbt[on]> na", mark)) << term.seen();
    term.Type("me get\r");
    ASSERT_TRUE(term.WaitFor("name=\"kbt-simd\" ctx=2", mark)) << term.seen();

    // Up recalls the last command; no escape sequence reaches the parser.
    mark = term.mark();
    term.Type("\x1b[A");
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("name=\"kbt-simd\" ctx=3", mark)) << term.seen();

    // Tab completes a command and a file name after @.
    mark = term.mark();
    term.Type("sc\t");
    // The editor writes only what it adds: "an ".
    ASSERT_TRUE(term.WaitFor("an ", mark)) << term.seen();
    term.Type("get\r");
    ASSERT_TRUE(term.WaitFor("GetScanMode: result=0 (ok) mode=3 ctx=4", mark)) << term.seen();
    // Up twice reaches "name get", Down comes back to "scan get".
    mark = term.mark();
    term.Type("\x1b[A\x1b[A\x1b[B\r");
    ASSERT_TRUE(term.WaitFor("GetScanMode: result=0 (ok) mode=3 ctx=5", mark)) << term.seen();
    mark = term.mark();
    term.Type("spp send @/tmp/kbt-term/pay\t");
    ASSERT_TRUE(term.WaitFor("load.txt", mark)) << term.seen();

    // Ctrl-C at the prompt drops the typed line; nothing runs.
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("^C", mark)) << term.seen();
    ASSERT_TRUE(term.WaitFor("kbt[on]> ", term.mark() - 9)) << term.seen();
    term.Type("version\r");
    ASSERT_TRUE(term.WaitFor("version: ", mark)) << term.seen();
    EXPECT_EQ(term.seen().find("SppSend", mark), std::string::npos) << term.seen();

    // Ctrl-C during a waiting command ends that command, not the session.
    mark = term.mark();
    term.Type("records\r");
    ASSERT_TRUE(term.WaitFor("records", mark)) << term.seen();
    ASSERT_TRUE(term.WaitFor("\n", mark)) << term.seen();
    // The wait has begun once the service took the request in.
    const auto sent = Clock::now() + std::chrono::seconds(10);
    while (sim_log().find("GetPairRecordReq") == std::string::npos && Clock::now() < sent)
        term.Drain(5);
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("interrupted while waiting for GetPairRecord", mark)) << term.seen();
    ASSERT_TRUE(term.WaitFor("kbt[on]> ", mark)) << term.seen();
    term.Type("name get\r");
    ASSERT_TRUE(term.WaitFor("name=\"kbt-simd\" ctx=7", mark)) << term.seen();

    // Ctrl-D on an empty line ends the session with 0.
    term.Type("\x04");
    const int status = Reap(pid, 10000, [&] { term.Drain(5); });
    close(master);
    EXPECT_EQ(status, 0) << term.seen();
    // The history outlives the session (libedit's file form writes the
    // blank as \040).
    const std::string history = ReadFile("/tmp/kbt-term/history").value_or("");
    EXPECT_TRUE(history.find("name get") != std::string::npos ||
                history.find("name\\040get") != std::string::npos)
        << history;
    kill(sim, SIGTERM);
    EXPECT_EQ(Reap(sim, 10000), 0) << sim_log();
}

} // namespace
