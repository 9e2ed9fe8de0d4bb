// The one path of every request: Request takes the handle's lock, tests
// exclusive control where the protocol table asks for it, and sends the
// payload through kbt_SendMsg; the exported function then writes the
// request's record itself with KBT_REQUEST_DONE, so that the record carries
// the function's own name and line and is written before the lock goes.
//
//   kbt::Request req(Hdl, kbt::msg::Id::SetDevName);
//   req.Send(payload);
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

#include "BtLibHdl.h"
#include "BtMsg.h"
#include "Capture.h"
#include "LibLog.h"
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
    // Takes hdl's lock and tests exclusive control for the request id.
    Request(BtLibHdl *hdl, msg::Id id) : hdl_(hdl), id_(id), result_(BT_ERR_FAIL), held_(true) {
        HdlLock_Acquire(&hdl_->HdlLock);
        if (kdlt_HoldBegin != nullptr && kdlt_HoldEnd != nullptr) kdlt_HoldBegin();
        if (msg::Request(id).exclusive && hdl_->ExclusiveCtrl == 0) result_ = BT_ERR_NOT_EXCLUSIVE;
    }
    ~Request() { Release(); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // BT_ERR_NOT_EXCLUSIVE when the handle may not make this request.
    bool Refused() const { return result_ == BT_ERR_NOT_EXCLUSIVE; }

    // Sends the first len bytes of the payload as the request. True when
    // queued; false when refused or not queued (Result() tells which).
    template <class T> bool Send(const T &payload, uint32_t len = sizeof(T)) {
        if constexpr (msg::HasCtx<T>::value)
            return SendBytes(&payload, len, payload.Ctx);
        else
            return SendBytes(&payload, len, 0);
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
    // the header in front and hands it to the queue. While the link is down
    // there is no queue and the send fails at once; only the announcement
    // of the handle goes out on a new queue before the link is up again. A
    // request that has an answer is entered in the handle's in-flight table.
    bool SendBytes(const void *payload, uint32_t len, uint32_t ctx) {
        if (Refused()) Capture_Refused(hdl_, id_, ctx, result_);
        if (result_ != BT_ERR_FAIL || !held_) return false;
        PipeQ *queue =
            hdl_->LinkUp.load() != 0 || id_ == msg::Id::CreatHdl ? hdl_->QueueHdl : nullptr;
        kbt::InFlightAdd tracked = kbt::InFlightAdd::Full;
        if (queue != nullptr && msg::Request(id_).answer != msg::Answer::None) {
            tracked = InFlight_Add(hdl_->InFlight, id_, ctx);
            if (tracked == kbt::InFlightAdd::FirstFull)
                KBT_LOG_AS("Request", KDLT_LEVEL_WARN, "InFlight Full,Id=%d,Ctx=0x%x",
                           static_cast<int>(msg::Word(id_)), ctx);
        }
        if (kbt_SendMsg(queue, msg::Word(id_), msg::kTypeReq, payload, len) == 0) {
            if (tracked == kbt::InFlightAdd::Added) InFlight_DropNewest(hdl_->InFlight);
            hdl_->SendFailed.store(true);
            Capture_Refused(hdl_, id_, ctx, BT_ERR_FAIL);
            return false;
        }
        Capture_Sent(hdl_, id_, payload, len);
        result_ = BT_OK;
        return true;
    }

    BtLibHdl *hdl_;
    msg::Id id_;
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
