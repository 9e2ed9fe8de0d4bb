// The dispatcher: every message of the service, on the thread that runs the
// receiving handle's loop, becomes the call of one slot of the handle's
// callback table. Notifications update the handle's cached state first;
// answers leave the in-flight table (InFlight.h) and reach their slot
// through Deliver, the one switch from answer kind to slot, which also
// fails the requests that a lost link took (InFlight_FailAll). The table of
// which slot hears which answer is RequestTable.h.
#define KBT_LOG_MODULE "BtLib"

#include "BtLib.h"

#include <cstring>

#include "BtLibHdl.h"
#include "BtMsg.h"
#include "Capture.h"
#include "Deadline.h"
#include "HdlHoldBack.h"
#include "HdlRegistry.h"
#include "InFlight.h"
#include "LibLog.h"
#include "RequestTable.h"
#include "sys.h"

namespace kbt {
std::atomic<int32_t> OpenModeFlag{0};
} // namespace kbt

namespace {

using kbt::msg::Id;
namespace msg = kbt::msg;

static_assert(KBT_RX_BUF > msg::kFrameMax, "a terminator always follows a full frame");

// One received frame. The buffer is all zero beyond the frame's length, so a
// frame shorter than its message's layout reads as zeros there, never as
// bytes of an earlier message.
struct Rx {
    const unsigned char *buf;
    uint32_t len;

    uint32_t id() const {
        msg::Hdr hdr;
        std::memcpy(&hdr, buf, sizeof hdr);
        return hdr.Id;
    }
    // The payload read as the message's struct (all of which lies inside
    // the receive buffer).
    template <class T> T as() const {
        static_assert(msg::kHdrLen + sizeof(T) <= KBT_RX_BUF, "the layout fits the buffer");
        T v;
        std::memcpy(&v, buf + msg::kHdrLen, sizeof v);
        return v;
    }
    // Where a field (or the open part behind a struct) starts.
    const unsigned char *at(size_t payload_off) const { return buf + (msg::kHdrLen + payload_off); }
    // Bytes of the frame from a payload offset to the frame's end.
    uint32_t tail(size_t payload_off) const {
        size_t start = msg::kHdrLen + payload_off;
        return len > start ? static_cast<uint32_t>(len - start) : 0;
    }
};

// An answer of the service: its request is no longer in flight on the
// receiving handle. False when the answer is dropped: it matched no request
// in flight on a handle with answer deadlines (a late answer).
bool Answered(BtLibHdl *hdl, uint32_t id, uint32_t ctx) {
    if (kbt::InFlight_Answered(hdl->InFlight, id, ctx)) return true;
    return !kbt::Deadline_DropsLate(hdl, id, ctx);
}

// The handle that a message's handle word names, or nullptr into *named.
// False when the word is that of a deleted handle: the message (a late
// answer to it, say) is dropped and reaches no handle.
bool Named(uint32_t word, uint32_t id, BtLibHdl **named) {
    *named = kbt::HdlRegistry_Find(word);
    if (*named != nullptr) return true;
    if (kbt::HdlHoldBack_WasDeleted(word)) {
        KBT_LOGW("Deleted Hdl=0x%x,Id=%d", word, static_cast<int>(id));
        return false;
    }
    KBT_LOGW("Unknown Hdl=0x%x,Id=%d", word, static_cast<int>(id));
    return true;
}

void CopyVerInfo(char (&dst)[KBT_VERINFO_LEN], const char (&src)[msg::kVerField]) {
    std::memset(dst, 0, sizeof dst);
    // A string with no terminator inside its field is cut after 255 characters.
    size_t n = strnlen(src, KBT_VERINFO_LEN - 1);
    std::memcpy(dst, src, n);
}

// What an answer hands to its slot. block is the code or records block of
// GetPairRecord and the name of GetDevName; word is GetPairRecord's count,
// GetScanMode's mode and SppSend's value.
struct AnswerArgs {
    BtLibHdl *named;
    int32_t result;
    uint32_t ctx;
    int32_t word;
    const unsigned char *block;
};

// The one switch from answer kind to callback slot (RequestTable.h), for an
// answer of the service and for a request that the link lost alike.
void Deliver(const SysCallback &cb, Id id, const AnswerArgs &a) {
    const kbt::RequestRule rule = kbt::RuleOf(id);
    switch (rule.kind) {
    case kbt::AnswerKind::Result: {
        ResultCb_t slot = cb.*rule.result_slot;
        if (slot != nullptr) slot(a.named, a.result, a.ctx);
        break;
    }
    case kbt::AnswerKind::GetPairRecord:
        if (cb.GetPairRecordCb != nullptr)
            cb.GetPairRecordCb(a.word, a.block, a.named, a.result, a.ctx);
        break;
    case kbt::AnswerKind::GetDevName:
        if (cb.GetDevNameCb != nullptr)
            cb.GetDevNameCb(a.named, reinterpret_cast<const char *>(a.block), a.result, a.ctx);
        break;
    case kbt::AnswerKind::GetScanMode:
        if (cb.GetScanModeCb != nullptr) cb.GetScanModeCb(a.named, a.result, a.word, a.ctx);
        break;
    case kbt::AnswerKind::SppSend:
        if (cb.SppSendCb != nullptr) cb.SppSendCb(a.named, a.result, a.word, a.ctx);
        break;
    case kbt::AnswerKind::None: break;
    }
}

// Answers that carry Result, Hdl and Ctx only.
void ResultOnly(BtLibHdl *hdl, const Rx &rx, uint32_t id) {
    const auto m = rx.as<msg::ResultRsp>();
    BtLibHdl *named = nullptr;
    if (!Named(m.Hdl, id, &named)) return;
    if (!Answered(hdl, id, m.Ctx)) return;
    Deliver(hdl->Callbacks, static_cast<Id>(id), {named, m.Result, m.Ctx, 0, nullptr});
}

// Answers that carry Result, a word, Hdl and Ctx (GetScanModeRsp's Mode,
// SppSendRsp's Value).
void ResultWord(BtLibHdl *hdl, const Rx &rx, uint32_t id) {
    const auto m = rx.as<msg::ResultWordRsp>();
    BtLibHdl *named = nullptr;
    if (!Named(m.Hdl, id, &named)) return;
    if (!Answered(hdl, id, m.Ctx)) return;
    Deliver(hdl->Callbacks, static_cast<Id>(id), {named, m.Result, m.Ctx, m.Word, nullptr});
}

// Notifications of a state word (Hdl, Value, state): the receiving handle
// keeps the state before the slot hears of it.
void StateInd(BtLibHdl *hdl, const Rx &rx, uint32_t id, std::atomic<int32_t> BtLibHdl::*field,
              StateCb_t cb) {
    const auto m = rx.as<msg::StateInd>();
    BtLibHdl *named = nullptr;
    if (!Named(m.Hdl, id, &named)) return;
    (hdl->*field).store(m.State);
    if (cb != nullptr) cb(named, m.Value, m.State);
}

void Dispatch(BtLibHdl *hdl, const Rx &rx) {
    const SysCallback &cb = hdl->Callbacks;
    const uint32_t id = rx.id();
    switch (static_cast<Id>(id)) {
    case Id::BtState: {
        const auto m = rx.as<msg::BtStateInd>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        hdl->BtState.store(m.BtState);
        if (m.BtState == 1) {
            // Both strings under one hold, so a query reads them from one
            // message.
            kbt::HdlLockGuard guard(&hdl->VerLock);
            CopyVerInfo(hdl->BtVerInfo1, m.VerInfo1);
            CopyVerInfo(hdl->BtVerInfo2, m.VerInfo2);
        }
        if (cb.BtStateCb != nullptr) cb.BtStateCb(named, m.Value, m.BtState, 0);
        break;
    }
    case Id::OpenBt: {
        const auto m = rx.as<msg::OpenBtRsp>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (!Answered(hdl, id, m.Ctx)) break;
        kbt::OpenModeFlag.store(m.OpenModeFlag, std::memory_order_seq_cst);
        Deliver(cb, Id::OpenBt, {named, m.Result, m.Ctx, 0, nullptr});
        break;
    }
    case Id::CloseBt: {
        const auto m = rx.as<msg::ResultRsp>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (!Answered(hdl, id, m.Ctx)) break;
        {
            kbt::HdlLockGuard guard(&hdl->VerLock);
            std::memset(hdl->BtVerInfo2, 0, sizeof hdl->BtVerInfo2);
            std::memset(hdl->BtVerInfo1, 0, sizeof hdl->BtVerInfo1);
        }
        const int32_t power_port = hdl->PowerPort.load();
        // The power line goes down before the application hears of the close.
        if (cb.PortCtrlCb != nullptr) cb.PortCtrlCb(named, power_port, BT_LEVEL_LOW, m.Ctx);
        Deliver(cb, Id::CloseBt, {named, m.Result, m.Ctx, 0, nullptr});
        break;
    }
    case Id::PairInfo: {
        const auto m = rx.as<msg::PairInfoInd>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (cb.PairInfoCb != nullptr)
            cb.PairInfoCb(named, rx.at(offsetof(msg::PairInfoInd, Block1)),
                          rx.at(sizeof(msg::PairInfoInd)));
        break;
    }
    case Id::PairStatus: {
        const auto m = rx.as<msg::PairStatusInd>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (cb.PairStatusCb != nullptr)
            cb.PairStatusCb(named, m.Value, rx.at(sizeof(msg::PairStatusInd)));
        break;
    }
    case Id::GetPairRecord: {
        const auto m = rx.as<msg::GetPairRecordRsp>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (!Answered(hdl, id, m.Ctx)) break;
        Deliver(cb, Id::GetPairRecord,
                {named, m.Result, m.Ctx, m.Value, rx.at(sizeof(msg::GetPairRecordRsp))});
        break;
    }
    case Id::GetDevName: {
        const auto m = rx.as<msg::GetDevNameRsp>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        if (!Answered(hdl, id, m.Ctx)) break;
        Deliver(cb, Id::GetDevName,
                {named, m.Result, m.Ctx, 0, rx.at(offsetof(msg::GetDevNameRsp, Name))});
        break;
    }
    case Id::GetScanMode:
    case Id::SppSend: ResultWord(hdl, rx, id); break;
    case Id::SppData: {
        const auto m = rx.as<msg::SppDataInd>();
        BtLibHdl *named = nullptr;
        if (!Named(m.Hdl, id, &named)) break;
        int32_t len = m.Len;
        const uint32_t held = rx.tail(sizeof(msg::SppDataInd));
        // The application is never told of more data than the frame holds.
        if (len < 0 || static_cast<uint32_t>(len) > held) {
            KBT_LOGW("SppData Len Invalid,Len=%d-%d", len, static_cast<int>(held));
            len = static_cast<int32_t>(held);
        }
        if (cb.SppDataCb != nullptr) cb.SppDataCb(named, rx.at(sizeof(msg::SppDataInd)), len);
        break;
    }
    case Id::SppState: StateInd(hdl, rx, id, &BtLibHdl::SppState, cb.SppStateCb); break;
    case Id::FtpState: StateInd(hdl, rx, id, &BtLibHdl::FtpState, cb.FtpStateCb); break;
    case Id::SppConnect:
        // The service confirms a connection request; the link's state comes
        // with SppStateInd.
        break;
    default: {
        // The answers that carry Result, Hdl and Ctx only reach the slot of
        // their request (RequestTable.h).
        if (kbt::RuleOf(static_cast<Id>(id)).kind == kbt::AnswerKind::Result) {
            ResultOnly(hdl, rx, id);
            break;
        }
        KBT_LOGW("UnSupport! Id=%d", static_cast<int>(id));
        break;
    }
    }
}

// An empty code block, records block or name for a slot whose answer never
// came.
const unsigned char kNothing[msg::kFrameMax] = {};

} // namespace

void kbt::InFlight_FailAll(BtLibHdl *hdl, const InFlightEntry *entries, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        try {
            Deliver(hdl->Callbacks, static_cast<Id>(entries[i].id),
                    {hdl, BT_ERR_FAIL, entries[i].ctx, 0, kNothing});
        } catch (...) {
            KBT_LOGE("Callback Exception,Id=%d", static_cast<int>(entries[i].id));
        }
    }
}

void BtLib_DispatchFrame(BtLibHdl *hdl, const unsigned char *buf, uint32_t len) {
    if (hdl == nullptr || buf == nullptr) return;
    Rx rx{buf, len > msg::kFrameMax ? msg::kFrameMax : len};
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
    // Bytes of buf that an earlier frame of this call wrote: the queue writes
    // a frame's own bytes only, so beyond a frame only these can be nonzero.
    uint32_t dirty = 0;
    for (int taken = 0; taken < kbt::kFramesPerTurn; ++taken) {
        uint32_t len = 0;
        if (PipeQ_RecvItem(hdl->QueueHdl, buf, msg::kFrameMax, &len, nullptr) == 0 || len == 0) {
            // Nothing more waiting: a queue that learned the loss of its
            // service wakes the loop this way too.
            if (BtLib_LinkSeemsLost(hdl)) BtLib_LinkLost(hdl);
            return;
        }
        if (len > msg::kFrameMax) len = msg::kFrameMax;
        // All zero beyond this frame, which may be shorter than the last.
        if (dirty > len) std::memset(buf + len, 0, dirty - len);
        dirty = len;
        uint32_t lose = 0;
        PipeQ_GetItemPathLose(hdl->QueueHdl, &lose);
        KBT_LOGI("Recv MsgData,PathLose=%d,Id=%d", static_cast<int>(lose),
                 static_cast<int>(Rx{buf, len}.id()));
        kbt::Capture_Received(hdl, buf, len);
        BtLib_DispatchFrame(hdl, buf, len);
    }
}
