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
#include "ClockNs.h"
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
    uint32_t id; // the header's identifier

    Rx(const unsigned char *frame, uint32_t frame_len) : buf(frame), len(frame_len) {
        std::memcpy(&id, frame + offsetof(msg::Hdr, Id), sizeof id);
    }
    // One field of the payload, at its offset in the message's struct (all
    // of which lies inside the receive buffer): RX_FIELD below. Only the
    // fields that a message's handling reads are copied out of the frame.
    template <class F, size_t kOff> F field() const {
        static_assert(msg::kHdrLen + kOff + sizeof(F) <= KBT_RX_BUF, "the layout fits the buffer");
        F v;
        std::memcpy(&v, buf + msg::kHdrLen + kOff, sizeof v);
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

// The field f of the message struct T in the frame rx.
#define RX_FIELD(rx, T, f) (rx).field<decltype(T::f), offsetof(T, f)>()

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
inline bool Named(uint32_t word, uint32_t id, BtLibHdl **named) {
    *named = kbt::HdlRegistry_Find(word);
    if (*named != nullptr) return true;
    if (kbt::HdlHoldBack_WasDeleted(word)) {
        KBT_LOGW("Deleted Hdl=0x%x,Id=%d", word, static_cast<int>(id));
        return false;
    }
    KBT_LOGW("Unknown Hdl=0x%x,Id=%d", word, static_cast<int>(id));
    return true;
}

void CopyVerInfo(char (&dst)[KBT_VERINFO_LEN], const unsigned char *src) {
    std::memset(dst, 0, sizeof dst);
    // A string with no terminator inside its field is cut after 255 characters.
    size_t n = strnlen(reinterpret_cast<const char *>(src), KBT_VERINFO_LEN - 1);
    std::memcpy(dst, src, n);
}
static_assert(KBT_VERINFO_LEN - 1 <= msg::kVerField, "a string is read inside its field");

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
// answer of the service and for a request that the link lost alike. Inline,
// so that where the identifier is known the switch folds away.
__attribute__((always_inline)) inline void
Deliver(const SysCallback &cb, const kbt::RequestRule &rule, const AnswerArgs &a) {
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
__attribute__((always_inline)) inline void Deliver(const SysCallback &cb, Id id,
                                                   const AnswerArgs &a) {
    Deliver(cb, kbt::RuleOf(id), a);
}

// Answers that carry Result, Hdl and Ctx only; rule is their request's
// (AnswerKind::Result).
__attribute__((always_inline)) inline void ResultOnly(BtLibHdl *hdl, const Rx &rx, uint32_t id,
                                                      const kbt::RequestRule &rule) {
    using T = msg::ResultRsp;
    BtLibHdl *named = nullptr;
    if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) return;
    const uint32_t ctx = RX_FIELD(rx, T, Ctx);
    if (!Answered(hdl, id, ctx)) return;
    Deliver(hdl->Callbacks, rule, {named, RX_FIELD(rx, T, Result), ctx, 0, nullptr});
}

// Answers that carry Result, a word, Hdl and Ctx (GetScanModeRsp's Mode,
// SppSendRsp's Value).
template <Id kId>
__attribute__((always_inline)) inline void ResultWord(BtLibHdl *hdl, const Rx &rx) {
    using T = msg::ResultWordRsp;
    constexpr uint32_t id = msg::Word(kId);
    BtLibHdl *named = nullptr;
    if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) return;
    const uint32_t ctx = RX_FIELD(rx, T, Ctx);
    if (!Answered(hdl, id, ctx)) return;
    Deliver(hdl->Callbacks, kId,
            {named, RX_FIELD(rx, T, Result), ctx, RX_FIELD(rx, T, Word), nullptr});
}

// Notifications of a state word (Hdl, Value, state): the receiving handle
// keeps the state before the slot hears of it.
__attribute__((always_inline)) inline void StateInd(BtLibHdl *hdl, const Rx &rx, uint32_t id,
                                                    std::atomic<int32_t> BtLibHdl::*field,
                                                    StateCb_t cb) {
    using T = msg::StateInd;
    BtLibHdl *named = nullptr;
    if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) return;
    const int32_t state = RX_FIELD(rx, T, State);
    (hdl->*field).store(state);
    if (cb != nullptr) cb(named, RX_FIELD(rx, T, Value), state);
}

// The answers that reach a slot with Result, Ctx, and a word and a block
// where the answer has them: Hdl, Ctx and Result at their offsets in T.
template <Id kId, class T>
__attribute__((always_inline)) inline void Answer(BtLibHdl *hdl, const Rx &rx, int32_t word,
                                                  const unsigned char *block) {
    constexpr uint32_t id = msg::Word(kId);
    BtLibHdl *named = nullptr;
    if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) return;
    const uint32_t ctx = RX_FIELD(rx, T, Ctx);
    if (!Answered(hdl, id, ctx)) return;
    Deliver(hdl->Callbacks, kId, {named, RX_FIELD(rx, T, Result), ctx, word, block});
}

// Inline in the queue's callback, so that a turn's frames share one entry
// into the dispatcher.
__attribute__((always_inline)) inline void Dispatch(BtLibHdl *hdl, const Rx &rx) {
    const SysCallback &cb = hdl->Callbacks;
    const uint32_t id = rx.id;
    switch (static_cast<Id>(id)) {
    case Id::BtState: {
        using T = msg::BtStateInd;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        const int32_t state = RX_FIELD(rx, T, BtState);
        hdl->BtState.store(state);
        if (state == 1) {
            // Both strings under one hold, so a query reads them from one
            // message.
            kbt::HdlLockGuard guard(&hdl->VerLock);
            CopyVerInfo(hdl->BtVerInfo1, rx.at(offsetof(T, VerInfo1)));
            CopyVerInfo(hdl->BtVerInfo2, rx.at(offsetof(T, VerInfo2)));
        }
        if (cb.BtStateCb != nullptr) cb.BtStateCb(named, RX_FIELD(rx, T, Value), state, 0);
        break;
    }
    case Id::OpenBt: {
        using T = msg::OpenBtRsp;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        const uint32_t ctx = RX_FIELD(rx, T, Ctx);
        if (!Answered(hdl, id, ctx)) break;
        kbt::OpenModeFlag.store(RX_FIELD(rx, T, OpenModeFlag), std::memory_order_seq_cst);
        Deliver(cb, Id::OpenBt, {named, RX_FIELD(rx, T, Result), ctx, 0, nullptr});
        break;
    }
    case Id::CloseBt: {
        using T = msg::ResultRsp;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        const uint32_t ctx = RX_FIELD(rx, T, Ctx);
        if (!Answered(hdl, id, ctx)) break;
        const int32_t result = RX_FIELD(rx, T, Result);
        {
            kbt::HdlLockGuard guard(&hdl->VerLock);
            std::memset(hdl->BtVerInfo2, 0, sizeof hdl->BtVerInfo2);
            std::memset(hdl->BtVerInfo1, 0, sizeof hdl->BtVerInfo1);
        }
        const int32_t power_port = hdl->PowerPort.load();
        // The power line goes down before the application hears of the close.
        if (cb.PortCtrlCb != nullptr) cb.PortCtrlCb(named, power_port, BT_LEVEL_LOW, ctx);
        Deliver(cb, Id::CloseBt, {named, result, ctx, 0, nullptr});
        break;
    }
    case Id::PairInfo: {
        using T = msg::PairInfoInd;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        if (cb.PairInfoCb != nullptr)
            cb.PairInfoCb(named, rx.at(offsetof(T, Block1)), rx.at(sizeof(T)));
        break;
    }
    case Id::PairStatus: {
        using T = msg::PairStatusInd;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        if (cb.PairStatusCb != nullptr)
            cb.PairStatusCb(named, RX_FIELD(rx, T, Value), rx.at(sizeof(T)));
        break;
    }
    case Id::GetPairRecord: {
        using T = msg::GetPairRecordRsp;
        Answer<Id::GetPairRecord, T>(hdl, rx, RX_FIELD(rx, T, Value), rx.at(sizeof(T)));
        break;
    }
    case Id::GetDevName: {
        using T = msg::GetDevNameRsp;
        Answer<Id::GetDevName, T>(hdl, rx, 0, rx.at(offsetof(T, Name)));
        break;
    }
    case Id::GetScanMode: ResultWord<Id::GetScanMode>(hdl, rx); break;
    case Id::SppSend: ResultWord<Id::SppSend>(hdl, rx); break;
    case Id::SppData: {
        using T = msg::SppDataInd;
        BtLibHdl *named = nullptr;
        if (!Named(RX_FIELD(rx, T, Hdl), id, &named)) break;
        int32_t len = RX_FIELD(rx, T, Len);
        const uint32_t held = rx.tail(sizeof(T));
        // The application is never told of more data than the frame holds.
        if (len < 0 || static_cast<uint32_t>(len) > held) {
            KBT_LOGW("SppData Len Invalid,Len=%d-%d", len, static_cast<int>(held));
            len = static_cast<int32_t>(held);
        }
        if (cb.SppDataCb != nullptr) cb.SppDataCb(named, rx.at(sizeof(T)), len);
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
        const kbt::RequestRule rule = kbt::RuleOf(static_cast<Id>(id));
        if (rule.kind == kbt::AnswerKind::Result) {
            ResultOnly(hdl, rx, id, rule);
            break;
        }
        KBT_LOGW("UnSupport! Id=%d", static_cast<int>(id));
        break;
    }
    }
}

// One frame through the dispatcher. An application callback that throws
// leaves the frame done with; the loop goes on with the next one. The record
// names BtLib_DispatchFrame, the entry of every frame.
__attribute__((always_inline)) inline void DispatchCaught(BtLibHdl *hdl, const Rx &rx) {
    try {
        Dispatch(hdl, rx);
    } catch (...) {
        KBT_LOG_AS("BtLib_DispatchFrame", KDLT_LEVEL_ERROR, "Callback Exception,Id=%d",
                   static_cast<int>(rx.id));
    }
}

// The queue's count of lost items, for the record of a received frame.
int PathLose(PipeQ *queue) {
    uint32_t lose = 0;
    PipeQ_GetItemPathLose(queue, &lose);
    return static_cast<int>(lose);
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
    DispatchCaught(hdl, Rx{buf, len > msg::kFrameMax ? msg::kFrameMax : len});
}

void BtLib_QueuePollCallback(int fd, uint32_t events, void *user) {
    (void)fd;
    (void)events;
    auto *hdl = static_cast<BtLibHdl *>(user);
    if (hdl == nullptr) return;

    // The handle's own buffer, all zero beyond its first RxDirty bytes: the
    // queue writes a frame's own bytes only, so beyond a frame only the
    // bytes of a longer frame before it can be nonzero.
    unsigned char *const buf = hdl->RxBuf;
    const uint64_t start = kbt::ClockNs(CLOCK_MONOTONIC);
    for (int taken = 0;; ++taken) {
        if (taken == kbt::kFramesPerTurn) {
            if (kbt::ClockNs(CLOCK_MONOTONIC) - start >= kbt::kTurnSliceNs) return;
            taken = 0;
        }
        uint32_t len = 0;
        if (PipeQ_RecvItem(hdl->QueueHdl, buf, msg::kFrameMax, &len, nullptr) == 0 || len == 0) {
            // Nothing more waiting: a queue that learned the loss of its
            // service wakes the loop this way too.
            if (BtLib_LinkSeemsLost(hdl)) BtLib_LinkLost(hdl);
            return;
        }
        if (len > msg::kFrameMax) len = msg::kFrameMax;
        // All zero beyond this frame, which may be shorter than the last.
        if (hdl->RxDirty > len) std::memset(buf + len, 0, hdl->RxDirty - len);
        hdl->RxDirty = len;
        const Rx rx{buf, len};
        // The loss count is read only for a record that is written.
        KBT_LOGI("Recv MsgData,PathLose=%d,Id=%d", PathLose(hdl->QueueHdl),
                 static_cast<int>(rx.id));
        kbt::Capture_Received(hdl, buf, len);
        DispatchCaught(hdl, rx);
    }
}
