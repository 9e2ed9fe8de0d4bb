// kbt-simd as the service in a process of its own, for the tests of the
// outcomes a service that dies, stops or stays silent leaves behind. Under
// user-mode emulation (the armhf build) KBT_EMULATOR names the command that
// runs it. Standard output and error go to a log file in /tmp.
#ifndef KBT_SIMD_PROCESS_H
#define KBT_SIMD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kbttest {

class SimdProcess {
public:
    // args follow the program's name (fault options, for instance).
    explicit SimdProcess(std::vector<std::string> args = {});
    ~SimdProcess() { End(9); }
    SimdProcess(const SimdProcess &) = delete;
    SimdProcess &operator=(const SimdProcess &) = delete;

    // Starts it and waits until it listens; false when it did not.
    bool Start();
    // Sends sig and, for a signal that ends it, waits for it to go.
    void End(int sig);
    // SIGSTOP (waits until it is stopped) and SIGCONT.
    bool Stop();
    void Cont();
    bool running() const { return pid_ > 0; }
    // What it wrote.
    std::string Log() const;

private:
    std::vector<std::string> args_;
    std::string log_;
    pid_t pid_ = -1;
};

} // namespace kbttest

#endif // KBT_SIMD_PROCESS_H
