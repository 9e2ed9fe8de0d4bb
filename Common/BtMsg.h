// The service protocol, written once: the message identifiers, the frame
// header, one plain struct per request and per service message, and the
// result words. The library builds and reads every frame through these
// types; the simulator and the benchmark peer include this header too, so it
// knows nothing of the library's own tables (what a request needs and which
// callback hears its answer: Lib/RequestTable.h). docs/protocol.md describes
// the same layouts in prose.
//
// Every word is 32 bits in host byte order; every string field has a fixed
// width and is zero-filled behind its text. A message whose last field runs
// "to the end of the frame" is described by the struct of its fixed part,
// and the open part starts at sizeof that struct.
#ifndef KBT_BTMSG_H
#define KBT_BTMSG_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kbt.h"

namespace kbt {
namespace msg {

// Message identifiers; a request and its answer share one.
enum class Id : uint32_t {
    BtState = 1,
    CreatHdl = 2,
    DelHdl = 3,
    OpenBt = 4,
    CloseBt = 5,
    PairInfo = 6,
    PairStatus = 7,
    PairConfirm = 8,
    GetPairRecord = 9,
    DelPairRecord = 10,
    PairActive = 12,
    SetDevName = 13,
    GetDevName = 14,
    SetScanMode = 15,
    GetScanMode = 16,
    SppStart = 17,
    SppStop = 18,
    SppSend = 19,
    SppData = 20,
    SppState = 21,
    FtpState = 22,
    FtpOpen = 23,
    FtpClose = 24,
    FtpPush = 25,
    SppConnect = 26,
};
constexpr uint32_t kMaxId = 26;

constexpr uint32_t Word(Id id) { return static_cast<uint32_t>(id); }

// The name of a message without its Req/Rsp/Ind suffix ("SetDevName"), or
// nullptr for a word that names no message. The switch names every
// identifier, so a new one cannot be left without a name.
constexpr const char *Name(Id id) {
    switch (id) {
    case Id::BtState: return "BtState";
    case Id::CreatHdl: return "CreatHdl";
    case Id::DelHdl: return "DelHdl";
    case Id::OpenBt: return "OpenBt";
    case Id::CloseBt: return "CloseBt";
    case Id::PairInfo: return "PairInfo";
    case Id::PairStatus: return "PairStatus";
    case Id::PairConfirm: return "PairConfirm";
    case Id::GetPairRecord: return "GetPairRecord";
    case Id::DelPairRecord: return "DelPairRecord";
    case Id::PairActive: return "PairActive";
    case Id::SetDevName: return "SetDevName";
    case Id::GetDevName: return "GetDevName";
    case Id::SetScanMode: return "SetScanMode";
    case Id::GetScanMode: return "GetScanMode";
    case Id::SppStart: return "SppStart";
    case Id::SppStop: return "SppStop";
    case Id::SppSend: return "SppSend";
    case Id::SppData: return "SppData";
    case Id::SppState: return "SppState";
    case Id::FtpState: return "FtpState";
    case Id::FtpOpen: return "FtpOpen";
    case Id::FtpClose: return "FtpClose";
    case Id::FtpPush: return "FtpPush";
    case Id::SppConnect: return "SppConnect";
    }
    return nullptr;
}

// Type words: 1 on every request of the library; the service's answers and
// notifications carry 2 and 3 (the library reads neither).
constexpr uint32_t kTypeReq = 1;
constexpr uint32_t kTypeAnswer = 2;
constexpr uint32_t kTypeNotify = 3;

// The 12-byte header of every message.
struct Hdr {
    uint32_t Id;
    uint32_t Type;
    uint32_t PayloadLen;
};
static_assert(sizeof(Hdr) == 12, "Hdr");
static_assert(offsetof(Hdr, Type) == 4 && offsetof(Hdr, PayloadLen) == 8, "Hdr fields");

constexpr uint32_t kHdrLen = sizeof(Hdr);
constexpr uint32_t kFrameMax = 4096;
constexpr uint32_t kPayloadMax = kFrameMax - kHdrLen;
// Width of the string fields, and of the four path fields of FtpPushReq.
constexpr uint32_t kStrField = 128;
constexpr uint32_t kPathField = 256;
constexpr uint32_t kVerField = 256;
// The most data one SppSendReq carries.
constexpr uint32_t kSppDataMax = 3072;

// Result words are the library's BtRet numbers.
enum class Result : int32_t {
    Ok = BT_OK,
    ErrParam = BT_ERR_PARAM,
    ErrBufShort = BT_ERR_BUF_SHORT,
    ErrNotExclusive = BT_ERR_NOT_EXCLUSIVE,
    ErrFail = BT_ERR_FAIL,
    ErrNoInfo = BT_ERR_NO_INFO,
};
static_assert(static_cast<int>(Result::Ok) == 0 && static_cast<int>(Result::ErrParam) == 1 &&
                  static_cast<int>(Result::ErrBufShort) == 4 &&
                  static_cast<int>(Result::ErrNotExclusive) == 5 &&
                  static_cast<int>(Result::ErrFail) == 6 &&
                  static_cast<int>(Result::ErrNoInfo) == 8,
              "result words on the wire");
static_assert(BT_PORT_NONE == 255, "RstPort 255 stands for no reset line");

// ---- Requests (library to service) ----

struct CreatHdlReq {
    uint32_t Zero;
    uint32_t Hdl;
};
static_assert(sizeof(CreatHdlReq) == 8 && offsetof(CreatHdlReq, Hdl) == 4, "CreatHdlReq");

struct DelHdlReq {
    uint32_t Hdl;
};
static_assert(sizeof(DelHdlReq) == 4, "DelHdlReq");

struct OpenBtReq {
    int32_t PowerPort;
    int32_t RstPort;
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(OpenBtReq) == 16 && offsetof(OpenBtReq, RstPort) == 4 &&
                  offsetof(OpenBtReq, Hdl) == 8 && offsetof(OpenBtReq, Ctx) == 12,
              "OpenBtReq");

// Hdl and Ctx only: CloseBt, GetPairRecord, GetDevName, GetScanMode,
// SppStart, SppStop, FtpClose.
struct HdlCtxReq {
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(HdlCtxReq) == 8 && offsetof(HdlCtxReq, Ctx) == 4, "HdlCtxReq");
using CloseBtReq = HdlCtxReq;
using GetPairRecordReq = HdlCtxReq;
using GetDevNameReq = HdlCtxReq;
using GetScanModeReq = HdlCtxReq;
using SppStartReq = HdlCtxReq;
using SppStopReq = HdlCtxReq;
using FtpCloseReq = HdlCtxReq;

// A leading word before Hdl and Ctx: DelPairRecord (Index), SetScanMode (Mode).
struct WordHdlCtxReq {
    int32_t Word;
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(WordHdlCtxReq) == 12 && offsetof(WordHdlCtxReq, Hdl) == 4 &&
                  offsetof(WordHdlCtxReq, Ctx) == 8,
              "WordHdlCtxReq");
using DelPairRecordReq = WordHdlCtxReq;
using SetScanModeReq = WordHdlCtxReq;

// A leading word, a string, Hdl and Ctx: PairConfirm (Answer, Addr),
// PairActive (Flag, DevInfo).
struct WordStrReq {
    int32_t Word;
    char Str[kStrField];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(WordStrReq) == 140 && offsetof(WordStrReq, Str) == 4 &&
                  offsetof(WordStrReq, Hdl) == 132 && offsetof(WordStrReq, Ctx) == 136,
              "WordStrReq");
using PairConfirmReq = WordStrReq;
using PairActiveReq = WordStrReq;

// A string, Hdl and Ctx: SetDevName (Name), FtpOpen (Name), SppConnect (Addr).
struct StrReq {
    char Str[kStrField];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(StrReq) == 136 && offsetof(StrReq, Hdl) == 128 && offsetof(StrReq, Ctx) == 132,
              "StrReq");
using SetDevNameReq = StrReq;
using FtpOpenReq = StrReq;
using SppConnectReq = StrReq;

// Sent with 12 + Len bytes of payload.
struct SppSendReq {
    uint32_t Hdl;
    uint32_t Ctx;
    uint32_t Len;
    unsigned char Data[kSppDataMax];
};
static_assert(sizeof(SppSendReq) == 12 + kSppDataMax && offsetof(SppSendReq, Ctx) == 4 &&
                  offsetof(SppSendReq, Len) == 8 && offsetof(SppSendReq, Data) == 12,
              "SppSendReq");
constexpr uint32_t kSppSendFixed = offsetof(SppSendReq, Data);

struct FtpPushReq {
    char RemoteDir[kPathField];
    char RemoteName[kPathField];
    char LocalDir[kPathField];
    char LocalName[kPathField];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(FtpPushReq) == 1032 && offsetof(FtpPushReq, RemoteName) == 256 &&
                  offsetof(FtpPushReq, LocalDir) == 512 && offsetof(FtpPushReq, LocalName) == 768 &&
                  offsetof(FtpPushReq, Hdl) == 1024 && offsetof(FtpPushReq, Ctx) == 1028,
              "FtpPushReq");

// True for the requests that carry the caller's Ctx word.
template <class T, class = void> struct HasCtx : std::false_type {};
template <class T> struct HasCtx<T, std::void_t<decltype(T::Ctx)>> : std::true_type {};

// ---- Messages from the service ----

struct BtStateInd {
    uint32_t Hdl;
    char VerInfo1[kVerField];
    char VerInfo2[kVerField];
    int32_t Value;
    int32_t BtState;
};
static_assert(sizeof(BtStateInd) == 524 && offsetof(BtStateInd, VerInfo1) == 4 &&
                  offsetof(BtStateInd, VerInfo2) == 260 && offsetof(BtStateInd, Value) == 516 &&
                  offsetof(BtStateInd, BtState) == 520,
              "BtStateInd");

struct OpenBtRsp {
    int32_t Result;
    int32_t OpenModeFlag;
    uint32_t Unread[2];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(OpenBtRsp) == 24 && offsetof(OpenBtRsp, OpenModeFlag) == 4 &&
                  offsetof(OpenBtRsp, Hdl) == 16 && offsetof(OpenBtRsp, Ctx) == 20,
              "OpenBtRsp");

// Result, Hdl and Ctx: the answers of CloseBt, PairConfirm, DelPairRecord,
// PairActive, SetDevName, SetScanMode, SppStart, SppStop, FtpOpen, FtpClose
// and FtpPush.
struct ResultRsp {
    int32_t Result;
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(ResultRsp) == 12 && offsetof(ResultRsp, Hdl) == 4 &&
                  offsetof(ResultRsp, Ctx) == 8,
              "ResultRsp");

// Block 2 runs from sizeof to the end of the frame.
struct PairInfoInd {
    uint32_t Hdl;
    unsigned char Block1[kStrField];
};
static_assert(sizeof(PairInfoInd) == 132 && offsetof(PairInfoInd, Block1) == 4, "PairInfoInd");

// The block runs from sizeof to the end of the frame.
struct PairStatusInd {
    uint32_t Hdl;
    int32_t Value;
};
static_assert(sizeof(PairStatusInd) == 8 && offsetof(PairStatusInd, Value) == 4, "PairStatusInd");

// The records run from sizeof to the end of the frame.
struct GetPairRecordRsp {
    int32_t Result;
    uint32_t Hdl;
    uint32_t Ctx;
    int32_t Value;
};
static_assert(sizeof(GetPairRecordRsp) == 16 && offsetof(GetPairRecordRsp, Hdl) == 4 &&
                  offsetof(GetPairRecordRsp, Ctx) == 8 && offsetof(GetPairRecordRsp, Value) == 12,
              "GetPairRecordRsp");

struct GetDevNameRsp {
    int32_t Result;
    char Name[kStrField];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(GetDevNameRsp) == 140 && offsetof(GetDevNameRsp, Name) == 4 &&
                  offsetof(GetDevNameRsp, Hdl) == 132 && offsetof(GetDevNameRsp, Ctx) == 136,
              "GetDevNameRsp");

// Result, a word, Hdl and Ctx: GetScanMode (Mode), SppSend (Value).
struct ResultWordRsp {
    int32_t Result;
    int32_t Word;
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(ResultWordRsp) == 16 && offsetof(ResultWordRsp, Word) == 4 &&
                  offsetof(ResultWordRsp, Hdl) == 8 && offsetof(ResultWordRsp, Ctx) == 12,
              "ResultWordRsp");
using GetScanModeRsp = ResultWordRsp;
using SppSendRsp = ResultWordRsp;

// The data runs from sizeof to the end of the frame.
struct SppDataInd {
    uint32_t Hdl;
    int32_t Len;
};
static_assert(sizeof(SppDataInd) == 8 && offsetof(SppDataInd, Len) == 4, "SppDataInd");

// Hdl, Value and a state word: SppState, FtpState.
struct StateInd {
    uint32_t Hdl;
    int32_t Value;
    int32_t State;
};
static_assert(sizeof(StateInd) == 12 && offsetof(StateInd, Value) == 4 &&
                  offsetof(StateInd, State) == 8,
              "StateInd");

// True for the identifiers of the service's notifications.
constexpr bool IsNotification(Id id) {
    return id == Id::BtState || id == Id::PairInfo || id == Id::PairStatus || id == Id::SppData ||
           id == Id::SppState || id == Id::FtpState;
}

} // namespace msg
} // namespace kbt

#endif // KBT_BTMSG_H
