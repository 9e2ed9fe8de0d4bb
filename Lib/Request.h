// The one path of every request: Request tests exclusive control where the
// request table (RequestTable.h) asks for it, stamps the payload's Hdl and
// Ctx words, and sends it through kbt_SendMsg, in place: the payload is
// built in a kbt::Framed, whose room in front of it takes the header and
// the queue's framing, so the frame goes out from there as one block with
// one copy, the kernel's. The exported function fills in only the fields of
// its own and then writes the request's record itself with
// KBT_REQUEST_DONE, so that the record carries the function's own name and
// line.
//
//   kbt::Framed<kbt::msg::SetDevNameReq> p{};
//   kbt::PutStr(p->Str, Name);
//   kbt::Request req(Hdl, kbt::msg::Id::SetDevName, Ctx);
//   req.Send(p);
//   return KBT_REQUEST_DONE(req, "SetDevName,Hdl=0x%x,...", ...);
//
// No lock is held while the frame waits for room in the queue: the sender
// takes the queue and enters its request in the in-flight table under the
// handle's LinkLock, gives it back, sends, and counts itself in Senders
// until the send is done, so that a loss of the link never deletes a queue
// under a sender (Reconnect.cpp). A refusal (exclusive control, a full
// in-flight table, a link that is down) waits for no other thread's send,
// and no call waits for more than its own one send wait.
//
// The standard-error lines of the records written in the scope on the
// calling thread (kbt_SendMsg's and the request's own) are held and go out
// with one write() at the end of the scope (kdlt_HoldBegin). Holding is an
// optional operation of the logging service: a platform logging library
// without it leaves the weak references null, and each record then goes out
// as it is written. Nor is anything held while the information records
// cannot pass (the level gate, KDLT_MAY_PASS): the scope's lines are then
// at most a failure's warning and errors, and an error is not held anyway;
// the lines are the same, only their write() calls are not joined.
//
// Functions with local work before the send (the pushes' staging) create
// the Request first and send when that work is done.
#ifndef KBT_REQUEST_H
#define KBT_REQUEST_H

#include <cstddef>
#include <cstdint>

#include "BtLibHdl.h"
#include "BtMsg.h"
#include "Capture.h"
#include "Deadline.h"
#include "LibLog.h"
#include "RequestTable.h"
#include "kbt.h"
#include "sys.h"

// The declarations repeat the logging header's on purpose, to add the weak
// references.
// NOLINTBEGIN(readability-redundant-declaration)
extern "C" void kdlt_HoldBegin(void) __attribute__((weak));
extern "C" void kdlt_HoldEnd(void) __attribute__((weak));
// NOLINTEND(readability-redundant-declaration)

namespace kbt {

class Request {
public:
    // Tests exclusive control for the request id (taking no lock); ctx is
    // the caller's context word, stamped into a payload that has one.
    Request(BtLibHdl *hdl, msg::Id id, uint32_t ctx = 0)
        : hdl_(hdl), id_(id), ctx_(ctx), result_(BT_ERR_FAIL),
          held_(KDLT_MAY_PASS(KDLT_LEVEL_INFO) && kdlt_HoldBegin != nullptr &&
                kdlt_HoldEnd != nullptr) {
        if (held_) kdlt_HoldBegin();
        if (RuleOf(id).exclusive && hdl_->ExclusiveCtrl == 0) result_ = BT_ERR_NOT_EXCLUSIVE;
    }
    ~Request() { Release(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // BT_ERR_NOT_EXCLUSIVE when the handle may not make this request.
    bool Refused() const { return result_ == BT_ERR_NOT_EXCLUSIVE; }

    // Stamps the payload's Hdl (the handle's word) and Ctx, and sends its
    // first len bytes as the request, framed in the room in front of it.
    // True when queued; false when refused or not queued (Result() tells
    // which).
    template <class P> bool Send(Framed<P> &frame, uint32_t len = sizeof(P)) {
        static_assert(offsetof(Framed<P>, body) == kSendRoom, "the room ends at the payload");
        frame.body.Hdl = hdl_->HdlWord; // every request names its handle
        if constexpr (msg::HasCtx<P>::value) frame.body.Ctx = ctx_;
        return SendBytes(&frame.body, len, ctx_, RuleOf(id_).kind != AnswerKind::None);
    }
    // A payload of a few words, written in the call, gets a frame here; one
    // that carries the caller's data is built in its Framed in the first
    // place, so that the data is copied once.
    static constexpr size_t kWordsMax = 32; // the largest payload copied here
    template <class P> bool Send(const P &payload) {
        static_assert(sizeof(P) <= kWordsMax, "build a payload with data in a kbt::Framed");
        Framed<P> frame;
        frame.body = payload;
        return Send(frame);
    }

    // BT_OK once sent, BT_ERR_NOT_EXCLUSIVE when refused, else BT_ERR_FAIL.
    BtRet Result() const { return result_; }
    // The failure's record is written already (a full in-flight table).
    bool Recorded() const { return recorded_; }

    // Lets the held records go before the end of the scope.
    void Release() {
        if (!held_) return;
        held_ = false;
        kdlt_HoldEnd();
    }

private:
    // The frame goes out through kbt_SendMsgInPlace (Common/sys.cpp), which
    // writes the header into the room in front of the payload and hands the
    // frame to the queue. While the link is not up there is no queue for it
    // and the send fails at once; only the announcement of the handle goes
    // out on a joining queue (Link.h). A
    // request that has an answer is entered in the handle's in-flight table
    // before its frame goes, or refused when the table is full.
    // answered: the request has an answer (RuleOf, worked out where the
    // request's id is known at compile time).
    bool SendBytes(void *payload, uint32_t len, uint32_t ctx, bool answered) {
        if (result_ != BT_ERR_FAIL || sent_) {
            if (Refused()) Capture_Refused(hdl_, id_, ctx, result_);
            return false;
        }
        sent_ = true;
        // Without an answer timeout no deadline is computed (no clock read).
        const uint32_t due = answered && hdl_->AnswerTimeoutMs.load(std::memory_order_relaxed) != 0
                                 ? Deadline_For(hdl_)
                                 : 0;
        PipeQ *queue = nullptr;
        bool full = false;
        InFlightTicket ticket{};
        {
            HdlLockGuard guard(&hdl_->LinkLock);
            queue = Link_QueueFor(hdl_->Link.load(), hdl_->QueueHdl, id_);
            if (queue != nullptr && answered &&
                InFlight_Add(hdl_->InFlight, id_, ctx, kSending, due, &ticket) !=
                    InFlightAdd::Added) {
                full = true;
                queue = nullptr;
            }
            if (queue != nullptr) hdl_->Senders.fetch_add(1);
        }
        if (full) return Full(ctx);
        const int sent = kbt_SendMsgInPlace(queue, msg::Word(id_), msg::kTypeReq, payload, len);
        // A loss meanwhile leaves a sending entry in the table: it is failed
        // once this send is done, if it went out (BtLib_ReapRetiredQueue),
        // and goes here if not, so a request has either its BT_ERR_FAIL
        // return or one callback, never both.
        if (queue != nullptr) {
            if (answered)
                (void)InFlight_SendDone(hdl_->InFlight, ticket, msg::Word(id_), ctx, sent != 0);
            // Still counted in Senders: the handle (and its timer) stays.
            if (sent != 0 && due != 0) Deadline_Arm(hdl_);
            hdl_->Senders.fetch_sub(1);
        }
        if (sent == 0) return NotSent(ctx);
        Capture_Sent(hdl_, id_, payload, len);
        result_ = BT_OK;
        return true;
    }

    // The ways out of a send that failed, out of the sending path's way.
    __attribute__((noinline, cold)) bool Full(uint32_t ctx) {
        KBT_LOG_AS("Request", KDLT_LEVEL_ERROR, "InFlight Full,Id=%d,Ctx=0x%x",
                   static_cast<int>(msg::Word(id_)), ctx);
        Capture_Refused(hdl_, id_, ctx, BT_ERR_FAIL);
        recorded_ = true;
        return false;
    }
    __attribute__((noinline, cold)) bool NotSent(uint32_t ctx) {
        hdl_->SendFailed.store(true);
        Capture_Refused(hdl_, id_, ctx, BT_ERR_FAIL);
        return false;
    }

    BtLibHdl *hdl_;
    msg::Id id_;
    uint32_t ctx_;
    BtRet result_;
    bool held_;
    bool sent_ = false;
    bool recorded_ = false;
};

} // namespace kbt

// The outcome of a Request as the exported function returns it, with its
// record: the information record once sent, "SendMsg Error" when it could
// not be queued, none when refused for exclusive control (a full in-flight
// table has written its own). Expanded in the exported function, so
// both records carry its name and line.
#define KBT_REQUEST_DONE(req, ...)                                                                 \
    ((req).Result() == BT_OK ? (KBT_LOGI(__VA_ARGS__), BT_OK)                                      \
     : (req).Result() == BT_ERR_FAIL                                                               \
         ? ((req).Recorded() ? (void)0 : (void)KBT_LOGE("SendMsg Error"), BT_ERR_FAIL)             \
         : (req).Result())

#endif // KBT_REQUEST_H
