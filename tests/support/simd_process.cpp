/*
 * Runs the service as a child process and steers it with signals. Start sends the child's output
 * to a log and polls that log for the line that shows it is ready; pid_ then stays positive until
 * End has reaped the child.
 */
#include "simd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "kbt_test.h"

namespace kbttest {

SimdProcess::SimdProcess(std::vector<std::string> args)
    : args_(std::move(args)), log_("/tmp/kbt-simd." + std::to_string(getpid()) + ".log") {}

bool SimdProcess::Start() {
    if (pid_ > 0) return false;
    std::vector<std::string> argv;
    // The emulator, when set, becomes argv[0] and the service its first argument; execv does not
    // search PATH.
    if (const char *emulator = std::getenv("KBT_EMULATOR")) argv.emplace_back(emulator);
    argv.emplace_back(KBT_SIMD_PATH);
    argv.insert(argv.end(), args_.begin(), args_.end());
    const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> v;
        for (auto &a : argv)
            v.push_back(&a[0]);
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    close(out);
    if (pid_ < 0) return false;
    // After a timeout pid_ stays set, so End must come before another Start.
    return WaitFor([&] { return Log().find("listening on") != std::string::npos; }, 20000);
}

void SimdProcess::End(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    // A stopped process acts on a signal such as SIGTERM only once it is continued.
    kill(pid_, SIGCONT);
    WaitExit(pid_);
    pid_ = -1;
}

bool SimdProcess::Stop() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

void SimdProcess::Cont() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string SimdProcess::Log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace kbttest
