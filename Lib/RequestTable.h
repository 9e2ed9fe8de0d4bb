// What the library does with each request of the protocol: whether it needs
// exclusive control, and which slot of the application's callback table
// hears its answer. The wire header (BtMsg.h) fixes identifiers and layouts
// only; this table is the library's own reading of them. Request.h tests
// exclusive control and enters answered requests in the in-flight table
// from it; the dispatcher (BtLib.cpp) turns an answer kind into a slot call
// from it, for an answer that arrives and for one the link lost alike.
#ifndef KBT_REQUESTTABLE_H
#define KBT_REQUESTTABLE_H

#include <cstdint>

#include "BtMsg.h"
#include "kbt.h"

namespace kbt {

// The shape of the slot that the answer of a request reaches.
enum class AnswerKind : uint8_t {
    None,          // no answer message (CreatHdl, DelHdl, SppConnect), or no request
    Result,        // a ResultCb_t slot: (Hdl, Result, Ctx)
    GetPairRecord, // GetPairRecordCb
    GetDevName,    // GetDevNameCb
    GetScanMode,   // GetScanModeCb
    SppSend,       // SppSendCb
};

struct RequestRule {
    bool exclusive;  // refused with BT_ERR_NOT_EXCLUSIVE on a handle without ExclusiveCtrl
    AnswerKind kind; // what the service's answer reaches
    ResultCb_t SysCallback::*result_slot; // the slot for AnswerKind::Result, else nullptr
};

// The rule of an identifier; a message that is no request needs nothing and
// has no answer.
constexpr RequestRule RuleOf(msg::Id id) {
    using msg::Id;
    switch (id) {
    case Id::CreatHdl:
    case Id::DelHdl: return {false, AnswerKind::None, nullptr};
    case Id::OpenBt: return {true, AnswerKind::Result, &SysCallback::OpenBtCb};
    case Id::CloseBt: return {true, AnswerKind::Result, &SysCallback::CloseBtCb};
    case Id::PairConfirm: return {true, AnswerKind::Result, &SysCallback::PairConfirmCb};
    case Id::GetPairRecord: return {false, AnswerKind::GetPairRecord, nullptr};
    case Id::DelPairRecord: return {true, AnswerKind::Result, &SysCallback::DelPairRecordCb};
    case Id::PairActive: return {true, AnswerKind::Result, &SysCallback::PairActiveCb};
    case Id::SetDevName: return {true, AnswerKind::Result, &SysCallback::SetDevNameCb};
    case Id::GetDevName: return {false, AnswerKind::GetDevName, nullptr};
    case Id::SetScanMode: return {true, AnswerKind::Result, &SysCallback::SetScanModeCb};
    case Id::GetScanMode: return {false, AnswerKind::GetScanMode, nullptr};
    case Id::SppStart: return {true, AnswerKind::Result, &SysCallback::SppStartCb};
    case Id::SppStop: return {true, AnswerKind::Result, &SysCallback::SppStopCb};
    case Id::SppSend: return {false, AnswerKind::SppSend, nullptr};
    case Id::FtpOpen: return {true, AnswerKind::Result, &SysCallback::FtpOpenCb};
    case Id::FtpClose: return {true, AnswerKind::Result, &SysCallback::FtpCloseCb};
    case Id::FtpPush: return {false, AnswerKind::Result, &SysCallback::FtpPushCb};
    case Id::SppConnect: return {true, AnswerKind::None, nullptr};
    default: return {false, AnswerKind::None, nullptr};
    }
}

} // namespace kbt

#endif // KBT_REQUESTTABLE_H
