// Records every callback slot call, and a fixture with a test service and a
// connected handle whose table is the recorder's.
#ifndef KBT_RECORDER_H
#define KBT_RECORDER_H

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kbt_test.h"

namespace kbttest {

struct Call {
    std::string slot;
    BtLibHdl *hdl = nullptr;
    std::vector<long long> args; // the integer arguments, in order
    std::string data;            // bytes behind the pointer arguments
    std::string data2;
};

// Only one Recorder exists at a time: the slots are plain C functions and
// find it through a process-wide pointer.
class Recorder {
public:
    Recorder();
    ~Recorder();
    // A table with every slot set to a recording function.
    SysCallback table() const;
    std::vector<Call> calls() const;
    size_t count(const std::string &slot) const;
    std::optional<Call> last(const std::string &slot) const;
    void clear();
    // Called on the loop thread inside every slot, after the call was kept.
    void setHook(std::function<void(const Call &)> hook);

    void add(Call c);

private:
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::function<void(const Call &)> hook_;
};

// A test service on the endpoint and one handle created with the recorder's
// table (ExclusiveCtrl 1). Skips outside the sandbox.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Sends a message from the service to this handle's queue.
    bool Send(uint32_t id, const Bytes &payload) { return svc->send(peer, id, payload); }
    // Runs the loop until the recorder holds n calls of slot.
    bool WaitCalls(const std::string &slot, size_t n = 1, int timeout_ms = 3000);

    std::unique_ptr<TestService> svc;
    std::unique_ptr<LogCapture> logs;
    Recorder rec;
    BtLibHdl *hdl = nullptr;
    uint32_t word = 0;
    uint32_t peer = 0;
};

} // namespace kbttest

#endif // KBT_RECORDER_H
