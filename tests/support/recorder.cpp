/*
 * Turns the library's plain C callbacks into stored Call records that tests can query. Each slot
 * function packs its integer arguments, copies the bytes behind its pointers and goes through Add
 * and the process-wide g_rec to Recorder::add, which keeps the call under a mutex and then runs
 * the hook. The fixture sets up log capture and the service before it creates the handle from the
 * recorder's table, and deletes the handle before either of them goes.
 */
#include "recorder.h"

#include <cstring>

#include "BtLibHdl.h"

namespace kbttest {
namespace {

Recorder *g_rec = nullptr;

// Copies up to the first zero byte or 4096 bytes, whichever comes first; null gives an empty
// string.
std::string CStr(const void *p) {
    if (p == nullptr) return {};
    const char *s = static_cast<const char *>(p);
    return std::string(s, strnlen(s, 4096));
}

void Add(const char *slot, BtLibHdl *hdl, std::vector<long long> args, std::string data = {},
         std::string data2 = {}) {
    // The slot functions can still be called when no Recorder exists; such a call is dropped.
    if (g_rec != nullptr)
        g_rec->add(Call{slot, hdl, std::move(args), std::move(data), std::move(data2)});
}

// z widens to long long by value: 0xFFFFFFFF is kept as 4294967295, not as -1.
void BtState(BtLibHdl *h, int v, int s, uint32_t z) { Add("BtStateCb", h, {v, s, z}); }
void PortCtrl(BtLibHdl *h, int port, int level, uint32_t ctx) {
    Add("PortCtrlCb", h, {port, level, ctx});
}
// The function's own name becomes Call::slot, so it must be spelled like the slot in the table;
// count and last compare that text exactly.
#define RESULT_SLOT(name)                                                                          \
    void name(BtLibHdl *h, int r, uint32_t ctx) { Add(#name, h, {r, ctx}); }
RESULT_SLOT(OpenBtCb)
RESULT_SLOT(CloseBtCb)
RESULT_SLOT(PairActiveCb)
RESULT_SLOT(PairConfirmCb)
RESULT_SLOT(DelPairRecordCb)
RESULT_SLOT(SetDevNameCb)
RESULT_SLOT(SetScanModeCb)
RESULT_SLOT(SppStartCb)
RESULT_SLOT(SppStopCb)
RESULT_SLOT(FtpOpenCb)
RESULT_SLOT(FtpCloseCb)
RESULT_SLOT(FtpPushCb)
#undef RESULT_SLOT
void PairStatus(BtLibHdl *h, int v, const void *block) { Add("PairStatusCb", h, {v}, CStr(block)); }
void PairInfo(BtLibHdl *h, const void *b1, const void *b2) {
    Add("PairInfoCb", h, {}, CStr(b1), CStr(b2));
}
// The handle comes third in this signature; args holds v, r, ctx in that order.
void GetPairRecord(int v, const void *records, BtLibHdl *h, int r, uint32_t ctx) {
    Add("GetPairRecordCb", h, {v, r, ctx}, CStr(records));
}
void GetDevName(BtLibHdl *h, const char *name, int r, uint32_t ctx) {
    Add("GetDevNameCb", h, {r, ctx}, CStr(name));
}
void GetScanMode(BtLibHdl *h, int r, int mode, uint32_t ctx) {
    Add("GetScanModeCb", h, {r, mode, ctx});
}
void SppState(BtLibHdl *h, int v, int s) { Add("SppStateCb", h, {v, s}); }
void SppData(BtLibHdl *h, const void *data, int len) {
    // Copied by length, so zero bytes inside the data are kept. A length of zero or less gives
    // empty data without reading the pointer, while args still holds the length as received.
    Add("SppDataCb", h, {len},
        len > 0 ? std::string(static_cast<const char *>(data), static_cast<size_t>(len))
                : std::string());
}
void SppSend(BtLibHdl *h, int r, int v, uint32_t ctx) { Add("SppSendCb", h, {r, v, ctx}); }
void FtpState(BtLibHdl *h, int v, int s) { Add("FtpStateCb", h, {v, s}); }

} // namespace

Recorder::Recorder() { g_rec = this; }
Recorder::~Recorder() {
    // A recorder that registered later keeps its place when an older one is destroyed.
    if (g_rec == this) g_rec = nullptr;
}

SysCallback Recorder::table() const {
    SysCallback cb = EmptyCallbacks();
    cb.BtStateCb = BtState;
    cb.PortCtrlCb = PortCtrl;
    cb.OpenBtCb = OpenBtCb;
    cb.CloseBtCb = CloseBtCb;
    cb.PairActiveCb = PairActiveCb;
    cb.PairStatusCb = PairStatus;
    cb.PairInfoCb = PairInfo;
    cb.PairConfirmCb = PairConfirmCb;
    cb.GetPairRecordCb = GetPairRecord;
    cb.DelPairRecordCb = DelPairRecordCb;
    cb.SetDevNameCb = SetDevNameCb;
    cb.GetDevNameCb = GetDevName;
    cb.SetScanModeCb = SetScanModeCb;
    cb.GetScanModeCb = GetScanMode;
    cb.SppStateCb = SppState;
    cb.SppDataCb = SppData;
    cb.SppStartCb = SppStartCb;
    cb.SppStopCb = SppStopCb;
    cb.SppSendCb = SppSend;
    cb.FtpOpenCb = FtpOpenCb;
    cb.FtpCloseCb = FtpCloseCb;
    cb.FtpPushCb = FtpPushCb;
    cb.FtpStateCb = FtpState;
    return cb;
}

void Recorder::add(Call c) {
    std::function<void(const Call &)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(c);
        // The hook is copied under the lock but run after it is released, so it may call count,
        // last or setHook on this recorder; with the mutex still held that would deadlock.
        hook = hook_;
    }
    if (hook) hook(c);
}

std::vector<Call> Recorder::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

size_t Recorder::count(const std::string &slot) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &c : calls_)
        if (c.slot == slot) ++n;
    return n;
}

std::optional<Call> Recorder::last(const std::string &slot) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
        if (it->slot == slot) return *it;
    return std::nullopt;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

void Recorder::setHook(std::function<void(const Call &)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

void ClientTest::SetUp() {
    KBT_REQUIRE_SANDBOX();
    // The open mode is process-wide and outlives handles; every test starts
    // from the value at load.
    kbt::OpenModeFlag.store(0);
    logs = std::make_unique<LogCapture>();
    svc = std::make_unique<TestService>();
    ASSERT_TRUE(svc->listening());
    SysCallback cb = rec.table();
    hdl = CreateHdl(1, &cb);
    ASSERT_NE(hdl, nullptr);
    word = HdlWordOf(*svc);
    ASSERT_NE(word, 0u);
    peer = svc->peerOf(word);
    ASSERT_NE(peer, 0u);
}

void ClientTest::TearDown() {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, so the handle may still be
    // null here.
    if (hdl != nullptr) kbt_DelHdl(&hdl);
    svc.reset();
    logs.reset();
    kbt::OpenModeFlag.store(0);
}

bool ClientTest::WaitCalls(const std::string &slot, size_t n, int timeout_ms) {
    // Calls recorded before the wait count as well; to wait for new ones, call rec.clear() first.
    return LoopUntil(
        hdl, [&] { return rec.count(slot) >= n; }, timeout_ms);
}

} // namespace kbttest
