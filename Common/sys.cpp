// The queue side of the common module (sys.h): connecting and listening on
// the endpoint, and kbt_SendMsg, which frames every request with the 12-byte
// header (BtMsg.h) in one stack buffer and hands it to the queue. Every
// request of the library ends here (Lib/Request.h).
#define KBT_LOG_MODULE "sys"

#include "sys.h"

#include <cstring>

#include "LibLog.h"

int kbt_SendMsg(PipeQ *queue, uint32_t id, uint32_t type, const void *payload, uint32_t len) {
    if (len > kbt::msg::kPayloadMax) return 0;

    // The frame lives on the caller's stack and the payload is copied into it
    // once. Only the bytes that are sent need defined contents; the rest of
    // the buffer is never read.
    alignas(8) unsigned char frame[kbt::msg::kFrameMax];
    const kbt::msg::Hdr hdr{id, type, len};
    std::memcpy(frame, &hdr, sizeof hdr);
    if (len != 0) {
        if (payload != nullptr)
            std::memcpy(frame + sizeof hdr, payload, len);
        else
            std::memset(frame + sizeof hdr, 0, len);
    }

    if (PipeQ_SendItem(queue, frame, static_cast<uint32_t>(sizeof hdr) + len, 0) != 0) {
        KBT_LOGI("Req Send Done,Id=%d,Type=%d", static_cast<int>(id), static_cast<int>(type));
        return 1;
    }
    KBT_LOGE("Msg Send Err,Id=%d,Type=%d", static_cast<int>(id), static_cast<int>(type));
    return 0;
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
