// Capture on: the request send path, the SPP block send and the dispatcher
// of the fixture's handle with its capture off and on (kbt_SetCapture into
// a file of the sandbox's /tmp, secrets redacted), side by side in one
// benchmark. Capture is switched outside the clock, before a contender's
// turn; each "on" turn begins a new file.
#include <unistd.h>

#include "bench_support.h"
#include "frames.h"
#include "kbt.h"

namespace bench {
namespace {

constexpr const char *kName = "bench-device-name";
constexpr const char *kFile = "/tmp/kbt-bench-capture.pcapng";
constexpr uint32_t kWaiting = 150; // answers waiting per dispatch iteration
constexpr uint32_t kBurst = 16;
unsigned char g_data[kSppData];
bool g_on = false;

bool Capture(bool on) {
    if (on == g_on) return true;
    g_on = on;
    if (!on) return kbt_SetCapture(W().hdl, nullptr, 0, 0) == BT_OK;
    unlink(kFile);
    unlink((std::string(kFile) + ".1").c_str());
    return kbt_SetCapture(W().hdl, kFile, 0, 256u * 1024u * 1024u) == BT_OK;
}

bool SetDevName(uint32_t ctx) { return kbt_SetDevName(W().hdl, kName, ctx) == BT_OK; }
bool SppSend(uint32_t ctx) { return kbt_SppSend(W().hdl, g_data, kSppData, ctx) == BT_OK; }

// The peer sends kWaiting answers and says so; they wait in the socket when
// the clock starts (as in the dispatch rows of bench_link.cpp).
uint64_t g_want = 0;
bool Arm(bool on) {
    World &w = W();
    if (!Capture(on)) return false;
    g_want = w.n.set_dev_name + kWaiting;
    if (!LibBlast(kWaiting | kBlastReport)) return false;
    if (ReadLine(w.peer) != "sent") return false;
    const uint64_t until = NowNs() + 2000000;
    while (NowNs() < until) {
    }
    return true;
}
bool Drain() { return WaitCount(&W().n.set_dev_name, g_want); }

void Reg(const std::string &name, std::vector<Contender> cs, uint32_t burst = 1, double units = 0) {
    benchmark::RegisterBenchmark(name.c_str(), [cs, burst, units](benchmark::State &s) {
        BENCH_NEED_WORLD(s);
        Paired(s, cs, burst, units);
        Capture(false);
    })->UseManualTime();
}

} // namespace

void RegisterCaptureBenchmarks() {
    for (uint32_t i = 0; i < kSppData; ++i)
        g_data[i] = static_cast<unsigned char>(i * 7u);
    const auto settle = [](bool on) { return [on] { return SettleLib() && Capture(on); }; };
    Reg("capture/send/SetDevName",
        {{"off", SetDevName, settle(false), [] { return Capture(false); }},
         {"on", SetDevName, settle(true), [] { return Capture(true); }}},
        kBurst);
    Reg("capture/send/SppSend3072",
        {{"off", SppSend, settle(false), [] { return Capture(false); }},
         {"on", SppSend, settle(true), [] { return Capture(true); }}},
        kBurst);
    Reg("capture/dispatch/SetDevNameRsp24",
        {{"off", [](uint32_t) { return Drain(); }, nullptr, [] { return Arm(false); }},
         {"on", [](uint32_t) { return Drain(); }, nullptr, [] { return Arm(true); }}},
        1, kWaiting);
}

} // namespace bench
