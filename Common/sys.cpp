// The queue side of the common module (sys.h): connecting and listening on
// the endpoint, and kbt_SendMsg, which frames every request with the 12-byte
// header (BtMsg.h) and hands header and payload to the queue as one item. Every
// request of the library ends here (Lib/Request.h).
#define KBT_LOG_MODULE "sys"

#include "sys.h"

#include <cstring>

#include "LibLog.h"

namespace {

// A null payload stands for len zero bytes; kept out of kbt_SendMsg, whose
// own frame stays small.
__attribute__((noinline)) int SendZeros(PipeQ *queue, const kbt::msg::Hdr &hdr) {
    alignas(8) unsigned char zeros[kbt::msg::kPayloadMax];
    std::memset(zeros, 0, hdr.PayloadLen);
    return PipeQ_SendParts(queue, &hdr, static_cast<uint32_t>(sizeof hdr), zeros, hdr.PayloadLen,
                           0);
}

// The record of a send, whichever way the frame went: both are kbt_SendMsg's.
__attribute__((always_inline)) inline int SendDone(int sent, uint32_t id, uint32_t type) {
    if (sent != 0) {
        KBT_LOG_AS("kbt_SendMsg", KDLT_LEVEL_INFO, "Req Send Done,Id=%d,Type=%d",
                   static_cast<int>(id), static_cast<int>(type));
        return 1;
    }
    KBT_LOG_AS("kbt_SendMsg", KDLT_LEVEL_ERROR, "Msg Send Err,Id=%d,Type=%d", static_cast<int>(id),
               static_cast<int>(type));
    return 0;
}

} // namespace

int kbt_SendMsg(PipeQ *queue, uint32_t id, uint32_t type, const void *payload, uint32_t len) {
    if (len > kbt::msg::kPayloadMax) return 0;

    // The header is built here and the payload goes from where the caller
    // has it: the queue writes both as one item, with no copy in between.
    const kbt::msg::Hdr hdr{id, type, len};
    const int sent =
        payload != nullptr || len == 0
            ? PipeQ_SendParts(queue, &hdr, static_cast<uint32_t>(sizeof hdr), payload, len, 0)
            : SendZeros(queue, hdr);
    return SendDone(sent, id, type);
}

int kbt_SendMsgInPlace(PipeQ *queue, uint32_t id, uint32_t type, void *payload, uint32_t len) {
    if (len > kbt::msg::kPayloadMax) return 0;
    const kbt::msg::Hdr hdr{id, type, len};
    unsigned char *frame = static_cast<unsigned char *>(payload) - sizeof hdr;
    std::memcpy(frame, &hdr, sizeof hdr);
    return SendDone(PipeQ_SendInPlace(queue, frame, static_cast<uint32_t>(sizeof hdr) + len, 0), id,
                    type);
}

int kbt_Connect(PipeQ **queue, const char *addr, int *fd) {
    if (PipeQ_Connect(queue, addr, 0, fd, 0, 0) != 0) return 1;
    KBT_LOGE("Connect error");
    return 0;
}

int kbt_Listen(PipeQ **queue, const char *addr, int *fd) {
    if (PipeQ_Listen(queue, addr, 0, fd, 0, 0) != 0) return 1;
    KBT_LOGE("Listen error");
    return 0;
}
