// One connection of kbtctl to the service: the handle on a poll instance of
// kbtctl's own (which also watches standard input and the stop signals),
// the context words of the requests, and the waits for their answers.
#ifndef KBTCTL_SESSION_H
#define KBTCTL_SESSION_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kbt.h"
#include "krtimer.h"
#include "output.h"

struct FdPoll;

namespace kbtctl {

// Exit codes. 0, and 1 to 63 for a BtRet of a call or the Result of an
// answer (BT_ERR_PARAM 1 ... BT_ERR_NO_INFO 8), are the library's and the
// service's; the codes below are kbtctl's own and never collide with them.
constexpr int kExitUsage = 2;        // the command line or a command's arguments
constexpr int kExitResultMax = 63;   // a Result of 2 or outside 1..63 is reported as 63
constexpr int kExitUnreachable = 69; // no service on the endpoint
constexpr int kExitLocal = 70;       // a local step: file, path, configuration, input
constexpr int kExitOutput = 74;      // standard output could not be written
constexpr int kExitTimeout = 124;
constexpr int kExitInterrupted = 130;

// The exit code for a BtRet or a Result: itself in 0..63, else 63; also 63
// for a Result of 2, which stays the code of a usage error.
int ExitCodeOf(int result);

struct Settings {
    bool exclusive = true;
    int timeout_ms = 3000;
    int linger_ms = 0;
    bool interactive = false;
};

// What a request waits for: the callback slot (without "Cb"), and the
// request's context word unless match_ctx is false. A callback of slot
// extend_on restarts the timeout (a push's progress reports).
struct Expect {
    std::string slot;
    bool match_ctx = true;
    uint32_t ctx = 0;
    std::string extend_on;
    // Said after "interrupted while waiting for SLOT" (what happens now).
    std::string interrupt_note;
};

class Session {
public:
    Session(Output &out, Settings settings);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Creates the poll instance and the handle and watches the stop signals.
    // Returns 0, kExitUnreachable when the service cannot be reached, or
    // kExitLocal when no poll instance could be made (both reported).
    int Connect();
    // Deletes the handle, which releases the poll instance.
    void Disconnect();

    BtLibHdl *hdl() const { return hdl_; }
    Output &out() { return out_; }
    const Settings &settings() const { return settings_; }
    uint32_t NextCtx() { return next_ctx_++; }
    // A stop signal came (SIGINT or SIGTERM) since the last ClearInterrupt.
    bool interrupted() const { return interrupted_; }
    // SIGTERM came: the session ends.
    bool terminated() const { return terminated_; }
    // The interactive mode goes on after a Ctrl-C.
    void ClearInterrupt() { interrupted_ = terminated_; }

    // Runs the loop until the expected callback arrived, then a little
    // longer for the notifications that follow it. Returns the callback's
    // result, kExitTimeout or kExitInterrupted.
    int Await(const Expect &expect);
    // Runs the loop for ms milliseconds, or until a stop signal when ms < 0.
    int RunFor(int ms);
    // One loop turn of at most ms milliseconds.
    void Turn(int ms);

    // Watches standard input in the loop: on_readable runs, from a loop
    // turn, whenever it can be read. False when the poll service cannot
    // watch it (a regular file, /dev/null).
    bool WatchStdin(std::function<void()> on_readable);
    void UnwatchStdin();

    // Whether a callback of this slot ("BtState", ...) has arrived since
    // the handle was created.
    bool Seen(const std::string &slot) const { return seen_.count(slot) != 0; }
    // How many callbacks of this slot have arrived.
    unsigned Count(const std::string &slot) const {
        const auto it = counts_.find(slot);
        return it == counts_.end() ? 0 : it->second;
    }
    // Runs the loop until more than `before` callbacks of slot arrived or
    // the time-out ends; true when they did.
    bool AwaitMore(const std::string &slot, unsigned before);
    // Runs the loop until a callback of slot arrives or the time-out ends;
    // true when it arrived (at once when it came before).
    bool AwaitFirst(const std::string &slot);

    // Called by the callbacks (events.cpp) for every slot call.
    void Arrived(const std::string &slot, bool has_ctx, uint32_t ctx, int result);

    // What the last answers carried, for the commands built on others
    // (show, remove).
    void KeepRecords(std::vector<std::string> records) { last_records_ = std::move(records); }
    const std::vector<std::string> &last_records() const { return last_records_; }
    void KeepName(std::string name) { last_name_ = std::move(name); }
    const std::string &last_name() const { return last_name_; }
    void KeepScanMode(int mode) { last_scan_mode_ = mode; }
    int last_scan_mode() const { return last_scan_mode_; }

    // Transfer states other than "pushing" (2) so far: a push has ended.
    void KeepFtpState(int state) {
        ++ftp_events_;
        if (state != 2) ++ftp_finals_;
    }
    unsigned ftp_finals() const { return ftp_finals_; }
    // Runs the loop until more than `before` final transfer states came;
    // progress restarts the time-out. 0, kExitTimeout or kExitInterrupted
    // (reported, with note).
    int AwaitFtpFinal(unsigned before, const std::string &note);

private:
    static void OnSignal(int fd, uint32_t events, void *user);
    // Prints a line when the handle's link to the service goes down or
    // comes back (checked on a timer of the loop).
    static void OnLinkTimer(kr::timer::Timer *timer, void *user);
    static void OnStdin(int fd, uint32_t events, void *user);
    void Linger();
    void StopWatching();

    Output &out_;
    Settings settings_;
    FdPoll *poll_ = nullptr;
    BtLibHdl *hdl_ = nullptr;
    int signal_fd_ = -1;
    kr::timer::Timer *link_timer_ = nullptr;
    int link_up_ = 1;
    bool stdin_watched_ = false;
    std::function<void()> on_stdin_;
    std::set<std::string> seen_;
    std::map<std::string, unsigned> counts_;
    uint32_t next_ctx_ = 1;
    bool interrupted_ = false;
    bool terminated_ = false;
    std::vector<std::string> last_records_;
    std::string last_name_;
    int last_scan_mode_ = 0;
    unsigned ftp_finals_ = 0;
    unsigned ftp_events_ = 0;

    const Expect *expect_ = nullptr;
    bool done_ = false;
    bool extended_ = false;
    int result_ = 0;
};

// The session the callbacks report to (the slots are plain C functions).
extern Session *g_session;

} // namespace kbtctl

#endif // KBTCTL_SESSION_H
