#define KBT_LOG_MODULE "BtLib"

#include "BtLib.h"

#include <cstring>

#include "BtLibHdl.h"
#include "HdlRegistry.h"
#include "LibLog.h"
#include "sys.h"

namespace kbt {
std::atomic<int32_t> OpenModeFlag{0};
} // namespace kbt

namespace {

// Message identifiers from the service.
enum MsgId : uint32_t {
    kBtStateInd = 1,
    kOpenBtRsp = 4,
    kCloseBtRsp = 5,
    kPairInfoInd = 6,
    kPairStatusInd = 7,
    kPairConfirmRsp = 8,
    kGetPairRecordRsp = 9,
    kDelPairRecordRsp = 10,
    kPairActiveRsp = 12,
    kSetDevNameRsp = 13,
    kGetDevNameRsp = 14,
    kSetScanModeRsp = 15,
    kGetScanModeRsp = 16,
    kSppStartRsp = 17,
    kSppStopRsp = 18,
    kSppSendRsp = 19,
    kSppDataInd = 20,
    kSppStateInd = 21,
    kFtpStateInd = 22,
    kFtpOpenRsp = 23,
    kFtpCloseRsp = 24,
    kFtpPushRsp = 25,
    kSppConnectRsp = 26,
};

constexpr size_t kHdr = sizeof(MsgHdr);
static_assert(KBT_RX_BUF > KBT_FRAME_MAX, "a terminator always follows a full frame");

// One received frame. The buffer is all zero beyond the frame's length, so a
// frame shorter than its message's layout reads as zeros there, never as
// bytes of an earlier message.
struct Rx {
    const unsigned char *buf;
    uint32_t len;

    uint32_t id() const {
        uint32_t v;
        std::memcpy(&v, buf, sizeof v);
        return v;
    }
    const unsigned char *at(size_t payload_off) const { return buf + (kHdr + payload_off); }
    uint32_t u32(size_t payload_off) const {
        uint32_t v;
        std::memcpy(&v, at(payload_off), sizeof v);
        return v;
    }
    int32_t i32(size_t payload_off) const { return static_cast<int32_t>(u32(payload_off)); }
    // Bytes of the frame from a payload offset to the frame's end.
    uint32_t tail(size_t payload_off) const {
        size_t start = kHdr + payload_off;
        return len > start ? static_cast<uint32_t>(len - start) : 0;
    }
};

// The handle that a message's handle word names, or nullptr.
BtLibHdl *Named(const Rx &rx, size_t payload_off, uint32_t id) {
    uint32_t word = rx.u32(payload_off);
    BtLibHdl *named = kbt::HdlRegistry_Find(word);
    if (named == nullptr) KBT_LOGW("Unknown Hdl=0x%x,Id=%d", word, static_cast<int>(id));
    return named;
}

void CopyVerInfo(char (&dst)[KBT_VERINFO_LEN], const unsigned char *src) {
    std::memset(dst, 0, sizeof dst);
    // A string with no terminator inside its field is cut after 255 characters.
    size_t n = strnlen(reinterpret_cast<const char *>(src), KBT_VERINFO_LEN - 1);
    std::memcpy(dst, src, n);
}

// Answers that carry Result, Hdl and Ctx only.
void ResultOnly(BtLibHdl *hdl, const Rx &rx, uint32_t id, ResultCb_t cb) {
    BtLibHdl *named = Named(rx, 4, id);
    (void)hdl;
    if (cb != nullptr) cb(named, rx.i32(0), rx.u32(8));
}

// Notifications of a state word (Hdl, Value, state): the receiving handle
// keeps the state before the slot hears of it.
void StateInd(BtLibHdl *hdl, const Rx &rx, uint32_t id, int32_t BtLibHdl::*field, StateCb_t cb) {
    BtLibHdl *named = Named(rx, 0, id);
    const int32_t state = rx.i32(8);
    {
        kbt::HdlLockGuard guard(&hdl->HdlLock);
        hdl->*field = state;
    }
    if (cb != nullptr) cb(named, rx.i32(4), state);
}

void Dispatch(BtLibHdl *hdl, const Rx &rx) {
    const SysCallback &cb = hdl->Callbacks;
    const uint32_t id = rx.id();
    switch (id) {
    case kBtStateInd: {
        BtLibHdl *named = Named(rx, 0, id);
        int32_t state = rx.i32(520);
        {
            kbt::HdlLockGuard guard(&hdl->HdlLock);
            hdl->BtState = state;
            if (state == 1) {
                CopyVerInfo(hdl->BtVerInfo1, rx.at(4));
                CopyVerInfo(hdl->BtVerInfo2, rx.at(260));
            }
        }
        if (cb.BtStateCb != nullptr) cb.BtStateCb(named, rx.i32(516), state, 0);
        break;
    }
    case kOpenBtRsp: {
        BtLibHdl *named = Named(rx, 16, id);
        kbt::OpenModeFlag.store(rx.i32(4), std::memory_order_seq_cst);
        if (cb.OpenBtCb != nullptr) cb.OpenBtCb(named, rx.i32(0), rx.u32(20));
        break;
    }
    case kCloseBtRsp: {
        BtLibHdl *named = Named(rx, 4, id);
        int32_t power_port;
        {
            kbt::HdlLockGuard guard(&hdl->HdlLock);
            std::memset(hdl->BtVerInfo2, 0, sizeof hdl->BtVerInfo2);
            std::memset(hdl->BtVerInfo1, 0, sizeof hdl->BtVerInfo1);
            power_port = hdl->PowerPort;
        }
        // The power line goes down before the application hears of the close.
        if (cb.PortCtrlCb != nullptr) cb.PortCtrlCb(named, power_port, BT_LEVEL_LOW, rx.u32(8));
        if (cb.CloseBtCb != nullptr) cb.CloseBtCb(named, rx.i32(0), rx.u32(8));
        break;
    }
    case kPairInfoInd: {
        BtLibHdl *named = Named(rx, 0, id);
        if (cb.PairInfoCb != nullptr) cb.PairInfoCb(named, rx.at(4), rx.at(132));
        break;
    }
    case kPairStatusInd: {
        BtLibHdl *named = Named(rx, 0, id);
        if (cb.PairStatusCb != nullptr) cb.PairStatusCb(named, rx.i32(4), rx.at(8));
        break;
    }
    case kGetPairRecordRsp: {
        BtLibHdl *named = Named(rx, 4, id);
        if (cb.GetPairRecordCb != nullptr)
            cb.GetPairRecordCb(rx.i32(12), rx.at(16), named, rx.i32(0), rx.u32(8));
        break;
    }
    case kGetDevNameRsp: {
        BtLibHdl *named = Named(rx, 132, id);
        if (cb.GetDevNameCb != nullptr)
            cb.GetDevNameCb(named, reinterpret_cast<const char *>(rx.at(4)), rx.i32(0),
                            rx.u32(136));
        break;
    }
    case kGetScanModeRsp: {
        BtLibHdl *named = Named(rx, 8, id);
        if (cb.GetScanModeCb != nullptr)
            cb.GetScanModeCb(named, rx.i32(0), rx.i32(4), rx.u32(12));
        break;
    }
    case kSppSendRsp: {
        BtLibHdl *named = Named(rx, 8, id);
        if (cb.SppSendCb != nullptr) cb.SppSendCb(named, rx.i32(0), rx.i32(4), rx.u32(12));
        break;
    }
    case kSppDataInd: {
        BtLibHdl *named = Named(rx, 0, id);
        int32_t len = rx.i32(4);
        const uint32_t held = rx.tail(8);
        // The application is never told of more data than the frame holds.
        if (len < 0 || static_cast<uint32_t>(len) > held) {
            KBT_LOGW("SppData Len Invalid,Len=%d-%d", len, static_cast<int>(held));
            len = static_cast<int32_t>(held);
        }
        if (cb.SppDataCb != nullptr) cb.SppDataCb(named, rx.at(8), len);
        break;
    }
    case kSppStateInd: StateInd(hdl, rx, id, &BtLibHdl::SppState, cb.SppStateCb); break;
    case kFtpStateInd: StateInd(hdl, rx, id, &BtLibHdl::FtpState, cb.FtpStateCb); break;
    case kPairConfirmRsp: ResultOnly(hdl, rx, id, cb.PairConfirmCb); break;
    case kDelPairRecordRsp: ResultOnly(hdl, rx, id, cb.DelPairRecordCb); break;
    case kPairActiveRsp: ResultOnly(hdl, rx, id, cb.PairActiveCb); break;
    case kSetDevNameRsp: ResultOnly(hdl, rx, id, cb.SetDevNameCb); break;
    case kSetScanModeRsp: ResultOnly(hdl, rx, id, cb.SetScanModeCb); break;
    case kSppStartRsp: ResultOnly(hdl, rx, id, cb.SppStartCb); break;
    case kSppStopRsp: ResultOnly(hdl, rx, id, cb.SppStopCb); break;
    case kFtpOpenRsp: ResultOnly(hdl, rx, id, cb.FtpOpenCb); break;
    case kFtpCloseRsp: ResultOnly(hdl, rx, id, cb.FtpCloseCb); break;
    case kFtpPushRsp: ResultOnly(hdl, rx, id, cb.FtpPushCb); break;
    case kSppConnectRsp:
        // The service confirms a connection request; the link's state comes
        // with SppStateInd.
        break;
    default: KBT_LOGW("UnSupport! Id=%d", static_cast<int>(id)); break;
    }
}

} // namespace

void BtLib_DispatchFrame(BtLibHdl *hdl, const unsigned char *buf, uint32_t len) {
    if (hdl == nullptr || buf == nullptr) return;
    Rx rx{buf, len > KBT_FRAME_MAX ? KBT_FRAME_MAX : len};
    try {
        Dispatch(hdl, rx);
    } catch (...) {
        // An application callback threw; the frame is done with and the
        // loop goes on with the next one.
        KBT_LOGE("Callback Exception,Id=%d", static_cast<int>(rx.id()));
    }
}

void BtLib_QueuePollCallback(int fd, uint32_t events, void *user) {
    (void)fd;
    (void)events;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;

    alignas(8) unsigned char buf[KBT_RX_BUF];
    std::memset(buf, 0, sizeof buf);
    for (;;) {
        uint32_t len = 0;
        if (PipeQ_RecvItem(hdl->QueueHdl, buf, KBT_FRAME_MAX, &len, nullptr) == 0 || len == 0)
            return;
        if (len > KBT_FRAME_MAX) len = KBT_FRAME_MAX;
        uint32_t lose = 0;
        PipeQ_GetItemPathLose(hdl->QueueHdl, &lose);
        KBT_LOGI("Recv MsgData,PathLose=%d,Id=%d", static_cast<int>(lose),
                 static_cast<int>(Rx{buf, len}.id()));
        BtLib_DispatchFrame(hdl, buf, len);
        // Back to all zero for the next, possibly shorter, frame.
        std::memset(buf, 0, len);
    }
}
