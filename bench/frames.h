// Frames and conventions shared by the benchmark and its peer process.
//
// The peer plays the Bluetooth service on the endpoint with bare nanomsg
// (the queue's wire form of docs/transport.md) and also binds one bare
// NN_PAIR socket for the reference measurements, so that the library and
// its limit are measured between the same two processes and against the
// same peer code. What the peer does with a request is chosen by the
// request itself:
//
//   13 SetDevNameReq, 19 SppSendReq  answered only when Ctx has kAnswerBit
//   16 GetScanModeReq                always answered (a ping: every item
//                                    sent before it has been received);
//                                    with kSettleOwed in Ctx, the answers
//                                    of every SetDevNameReq, SppSendReq and
//                                    FtpPushReq of the library's handle
//                                    that were drained go out first
//   14 GetDevNameReq                 Ctx = N: N SetDevNameRsp frames back
//                                    to back (a blast for the dispatcher);
//                                    with kBlastLarge, GetDevNameRsp frames
//   25 FtpPushReq                    drained (answered with kSettleOwed)
//   4  OpenBtReq                     answered with OpenBtRsp whose Ctx is
//                                    the peer's monotonic receive time in
//                                    microseconds, low 32 bits
//   everything else                  drained
#ifndef KBT_BENCH_FRAMES_H
#define KBT_BENCH_FRAMES_H

#include <cstdint>
#include <cstring>
#include <ctime>

#include "BtMsg.h"
#include "posix/pipeq_wire.h"

namespace bench {

constexpr const char *kEndpoint = "ipc:///tmp/kbt_ipc";
constexpr const char *kBareAddr = "ipc:///tmp/kbt_bench_bare";

constexpr uint32_t kAnswerBit = 0x80000000u;
constexpr uint32_t kBlastLarge = 0x40000000u;
// With this bit too, the peer prints "sent" on its standard output after the blast.
constexpr uint32_t kBlastReport = 0x20000000u;
// On a ping: answer the requests that were drained first (see above).
constexpr uint32_t kSettleOwed = 0x10000000u;
// The handle word of the frames that the bare and queue rows build.
constexpr uint32_t kBareHdl = 1;

namespace msg = kbt::msg;
using msg::Id;
using msg::kHdrLen;
constexpr uint32_t kSppData = msg::kSppDataMax;

// The transport header that precedes every message on a channel.
constexpr uint32_t kTransportHdr = pqwire::kHeaderLen;

inline void Put32(unsigned char *p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
inline uint32_t Get32(const unsigned char *p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// Writes a frame at p: the header (id, type, len) and the first len bytes
// of the payload struct; returns the frame's length.
template <class T>
inline uint32_t PutFrame(unsigned char *p, Id id, uint32_t type, const T &payload,
                         uint32_t len = sizeof(T)) {
    const msg::Hdr hdr{msg::Word(id), type, len};
    std::memcpy(p, &hdr, sizeof hdr);
    std::memcpy(p + kHdrLen, &payload, len);
    return kHdrLen + len;
}

// The payload of a received frame as the message's struct.
template <class T> inline T Payload(const unsigned char *frame) {
    T v;
    std::memcpy(&v, frame + kHdrLen, sizeof v);
    return v;
}

// The frame kbt_SetDevName sends.
inline uint32_t SetDevNameFrame(unsigned char *p, const char *name, uint32_t hdl, uint32_t ctx) {
    msg::SetDevNameReq req{};
    std::memcpy(req.Str, name, strnlen(name, sizeof req.Str - 1));
    req.Hdl = hdl;
    req.Ctx = ctx;
    return PutFrame(p, Id::SetDevName, msg::kTypeReq, req);
}

// The frame kbt_SppSend sends for len bytes of data.
inline uint32_t SppSendFrame(unsigned char *p, const void *data, uint32_t len, uint32_t hdl,
                             uint32_t ctx) {
    static msg::SppSendReq req;
    req.Hdl = hdl;
    req.Ctx = ctx;
    req.Len = len;
    std::memcpy(req.Data, data, len);
    return PutFrame(p, Id::SppSend, msg::kTypeReq, req, msg::kSppSendFixed + len);
}

// A request with Hdl and Ctx only (GetDevName, GetScanMode).
inline uint32_t HdlCtxFrame(unsigned char *p, Id id, uint32_t hdl, uint32_t ctx) {
    return PutFrame(p, id, msg::kTypeReq, msg::HdlCtxReq{hdl, ctx});
}

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace bench

#endif // KBT_BENCH_FRAMES_H
