// The one path of every request: Request takes the handle's lock, tests
// exclusive control where the request table (RequestTable.h) asks for it,
// stamps the payload's Hdl and Ctx words, and sends it through kbt_SendMsg;
// the exported function fills in only the fields of its own and then writes
// the request's record itself with KBT_REQUEST_DONE, so that the record
// carries the function's own name and line and is written before the lock
// goes.
//
//   kbt::msg::SetDevNameReq p{};
//   kbt::PutStr(p.Str, Name);
//   kbt::Request req(Hdl, kbt::msg::Id::SetDevName, Ctx);
//   req.Send(p);
//   return KBT_REQUEST_DONE(req, "SetDevName,Hdl=0x%x,...", ...);
//
// The standard-error lines of the records written in the scope on the
// calling thread (kbt_SendMsg's and the request's own) are held and go out
// with one write() when the lock is given back (kdlt_HoldBegin). Holding is
// an optional operation of the logging service: a platform logging library
// without it leaves the weak references null, and each record then goes out
// as it is written.
//
// Functions with local work under the lock (the pushes' staging, kbt_Open's
// sequence) create the Request first and send when that work is done.
#ifndef KBT_REQUEST_H
#define KBT_REQUEST_H

#include <cstdint>
#include <type_traits>

#include "BtLibHdl.h"
#include "BtMsg.h"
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
    // Takes hdl's lock and tests exclusive control for the request id; ctx
    // is the caller's context word, stamped into a payload that has one.
    Request(BtLibHdl *hdl, msg::Id id, uint32_t ctx = 0)
        : hdl_(hdl), id_(id), ctx_(ctx), result_(BT_ERR_FAIL), held_(true) {
        HdlLock_Acquire(&hdl_->HdlLock);
        if (kdlt_HoldBegin != nullptr && kdlt_HoldEnd != nullptr) kdlt_HoldBegin();
        if (RuleOf(id).exclusive && hdl_->ExclusiveCtrl == 0) result_ = BT_ERR_NOT_EXCLUSIVE;
    }
    ~Request() { Release(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // BT_ERR_NOT_EXCLUSIVE when the handle may not make this request.
    bool Refused() const { return result_ == BT_ERR_NOT_EXCLUSIVE; }

    // Stamps the payload's Hdl (the handle's word) and Ctx, and sends its
    // first len bytes as the request. True when queued; false when refused
    // or not queued (Result() tells which).
    template <class T> bool Send(T &&payload, uint32_t len = sizeof(std::decay_t<T>)) {
        using P = std::decay_t<T>;
        payload.Hdl = hdl_->HdlWord; // every request names its handle
        if constexpr (msg::HasCtx<P>::value) payload.Ctx = ctx_;
        return SendBytes(&payload, len, ctx_);
    }

    // BT_OK once sent, BT_ERR_NOT_EXCLUSIVE when refused, else BT_ERR_FAIL.
    BtRet Result() const { return result_; }

    // Gives the lock back before the end of the scope (before an
    // application callback is called, for instance).
    void Release() {
        if (!held_) return;
        held_ = false;
        if (kdlt_HoldBegin != nullptr && kdlt_HoldEnd != nullptr) kdlt_HoldEnd();
        HdlLock_Release(&hdl_->HdlLock);
    }

private:
    // The frame goes out through kbt_SendMsg (Common/sys.cpp), which puts
    // the header in front and hands it to the queue. While the link is not
    // up there is no queue for it and the send fails at once; only the
    // announcement of the handle goes out on a joining queue (Link.h). A
    // request that has an answer is entered in the handle's in-flight table.
    bool SendBytes(const void *payload, uint32_t len, uint32_t ctx) {
        if (result_ != BT_ERR_FAIL || !held_) return false;
        PipeQ *queue = Link_QueueFor(hdl_, id_);
        kbt::InFlightAdd tracked = kbt::InFlightAdd::Full;
        if (queue != nullptr && RuleOf(id_).kind != AnswerKind::None) {
            tracked = InFlight_Add(hdl_->InFlight, id_, ctx);
            if (tracked == kbt::InFlightAdd::FirstFull)
                KBT_LOG_AS("Request", KDLT_LEVEL_WARN, "InFlight Full,Id=%d,Ctx=0x%x",
                           static_cast<int>(msg::Word(id_)), ctx);
        }
        if (kbt_SendMsg(queue, msg::Word(id_), msg::kTypeReq, payload, len) == 0) {
            if (tracked == kbt::InFlightAdd::Added) InFlight_DropNewest(hdl_->InFlight);
            hdl_->SendFailed.store(true);
            return false;
        }
        result_ = BT_OK;
        return true;
    }

    BtLibHdl *hdl_;
    msg::Id id_;
    uint32_t ctx_;
    BtRet result_;
    bool held_;
};

} // namespace kbt

// The outcome of a Request as the exported function returns it, with its
// record: the information record once sent, "SendMsg Error" when it could
// not be queued, none when refused. Expanded in the exported function, so
// both records carry its name and line.
#define KBT_REQUEST_DONE(req, ...)                                                                 \
    ((req).Result() == BT_OK         ? (KBT_LOGI(__VA_ARGS__), BT_OK)                              \
     : (req).Result() == BT_ERR_FAIL ? (KBT_LOGE("SendMsg Error"), BT_ERR_FAIL)                    \
                                     : (req).Result())

#endif // KBT_REQUEST_H
