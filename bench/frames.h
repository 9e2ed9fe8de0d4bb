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
//                                    sent before it has been received)
//   14 GetDevNameReq                 Ctx = N: N SetDevNameRsp frames back
//                                    to back (a blast for the dispatcher);
//                                    with kBlastLarge, GetDevNameRsp frames
//   4  OpenBtReq                     answered with OpenBtRsp whose Ctx is
//                                    the peer's monotonic receive time in
//                                    microseconds, low 32 bits
//   everything else                  drained
#ifndef KBT_BENCH_FRAMES_H
#define KBT_BENCH_FRAMES_H

#include <cstdint>
#include <cstring>
#include <ctime>

namespace bench {

constexpr const char *kEndpoint = "ipc:///tmp/kbt_ipc";
constexpr const char *kBareAddr = "ipc:///tmp/kbt_bench_bare";

constexpr uint32_t kAnswerBit = 0x80000000u;
constexpr uint32_t kBlastLarge = 0x40000000u;
// With this bit too, the peer prints "sent" on its standard output after the blast.
constexpr uint32_t kBlastReport = 0x20000000u;

constexpr uint32_t kIdOpenBt = 4;
constexpr uint32_t kIdSetDevName = 13;
constexpr uint32_t kIdGetDevName = 14;
constexpr uint32_t kIdGetScanMode = 16;
constexpr uint32_t kIdSppSend = 19;

constexpr uint32_t kHdr = 12;
constexpr uint32_t kSetDevNamePayload = 136;
constexpr uint32_t kSppData = 3072;
constexpr uint32_t kSppSendPayload = 12 + kSppData;

// The transport header that precedes every message on a channel.
constexpr uint32_t kTransportHdr = 8;
constexpr uint8_t kKindData = 1;
constexpr uint8_t kKindHello = 2;
constexpr uint8_t kKindAddress = 3;
constexpr uint8_t kKindWelcome = 4;
constexpr uint8_t kKindBye = 5;

inline void Put32(unsigned char *p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
inline uint32_t Get32(const unsigned char *p, size_t off) {
    uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

// Writes MsgHdr (id, type, payload length) at p; returns the frame length.
inline uint32_t PutHdr(unsigned char *p, uint32_t id, uint32_t type, uint32_t payload_len) {
    Put32(p, 0, id);
    Put32(p, 4, type);
    Put32(p, 8, payload_len);
    return kHdr + payload_len;
}

// The frame kbt_SetDevName sends: name, Hdl, Ctx in a 136-byte payload.
inline uint32_t SetDevNameFrame(unsigned char *p, const char *name, uint32_t hdl, uint32_t ctx) {
    std::memset(p, 0, kHdr + kSetDevNamePayload);
    PutHdr(p, kIdSetDevName, 1, kSetDevNamePayload);
    std::memcpy(p + kHdr, name, std::strlen(name) + 1);
    Put32(p, kHdr + 128, hdl);
    Put32(p, kHdr + 132, ctx);
    return kHdr + kSetDevNamePayload;
}

// The frame kbt_SppSend sends for len bytes of data.
inline uint32_t SppSendFrame(unsigned char *p, const void *data, uint32_t len, uint32_t hdl,
                             uint32_t ctx) {
    PutHdr(p, kIdSppSend, 1, 12 + len);
    Put32(p, kHdr + 0, hdl);
    Put32(p, kHdr + 4, ctx);
    Put32(p, kHdr + 8, len);
    std::memcpy(p + kHdr + 12, data, len);
    return kHdr + 12 + len;
}

// A request with Hdl and Ctx only (GetDevName, GetScanMode).
inline uint32_t HdlCtxFrame(unsigned char *p, uint32_t id, uint32_t hdl, uint32_t ctx) {
    PutHdr(p, id, 1, 8);
    Put32(p, kHdr + 0, hdl);
    Put32(p, kHdr + 4, ctx);
    return kHdr + 8;
}

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace bench

#endif // KBT_BENCH_FRAMES_H
