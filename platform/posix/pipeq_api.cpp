// The C entry points of the message queue (pipeq.h): argument checks, and no
// exception across the C interface.
#include <string.h>
#include <sys/uio.h>

#include <exception>

#include "kdlt.h"
#include "pipeq_queue.h"

namespace {

// Runs an entry point so that no exception leaves the C interface; a record
// names the entry point.
template <typename Fn> int Guarded(const char *func, Fn fn) {
    try {
        return fn();
    } catch (const std::exception &e) {
        // __LINE__ is the same for all entry points here, so only func tells their records apart.
        pipeq::Log(KDLT_LEVEL_ERROR, func, __LINE__, "%s", e.what());
    } catch (...) {
        pipeq::Log(KDLT_LEVEL_ERROR, func, __LINE__, "unknown failure");
    }
    // An exception looks like any other failure. For PipeQ_ConnectStep, 0 rather than -1 also
    // means that the attempt is over.
    return 0;
}

// A listening queue's send of one item to the client named by peer.
int SendToPeer(PipeQ &q, const char *func, const void *item, uint32_t len, uint32_t peer) {
    // The shared pointer keeps the channel alive through a send that may wait up to kSendWaitMs,
    // even if the service drops the peer meanwhile.
    std::shared_ptr<pipeq::Channel> c = pipeq::FindPeer(*q.svc, peer);
    return c && c->open() && c->Send(func, pqwire::kData, item, len, true) ? 1 : 0;
}

// PipeQ_SendParts on a listening queue: the service's channels send one
// buffer, so the parts are put together first (kept out of the client's
// path, whose frame stays small).
__attribute__((noinline)) int SendJoined(PipeQ &q, const void *head, uint32_t head_len,
                                         const void *body, uint32_t body_len, uint32_t peer) {
    unsigned char item[PIPEQ_ITEM_MAX];
    // A part of length 0 may have a null pointer, which memcpy must not be given even for no
    // bytes. The caller has checked that both parts fit in item.
    if (head_len != 0) memcpy(item, head, head_len);
    if (body_len != 0) memcpy(item + head_len, body, body_len);
    return SendToPeer(q, "PipeQ_SendParts", item, head_len + body_len, peer);
}

} // namespace

extern "C" {

KRP_API int PipeQ_Connect(PipeQ **q, const char *addr, uint32_t flags, int *fd, uint32_t reserved1,
                          uint32_t reserved2) {
    (void)flags;
    (void)reserved1;
    (void)reserved2;
    if (!q || !addr || !fd) return 0;
    return Guarded(__func__, [&] { return pipeq::ConnectClient(q, addr, fd); });
}

// The descriptor stays the same from the first step to the connected queue, so a caller registers
// it once. After a failed step the queue still owns it until PipeQ_Del.
KRP_API int PipeQ_ConnectBegin(PipeQ **q, const char *addr, int *fd) {
    if (!q || !addr || !fd) return 0;
    return Guarded(__func__, [&] { return pipeq::BeginClient(q, addr, fd); });
}

KRP_API int PipeQ_ConnectStep(PipeQ *q, int *wait_ms) {
    if (wait_ms) *wait_ms = 0;
    if (!q || q->listening || !wait_ms) return 0;
    // 1 means connected (also when called again later), -1 pending with wait_ms as the longest
    // wait before the next step, and 0 failed.
    return Guarded(__func__, [&] { return pipeq::StepClient(*q, wait_ms); });
}

KRP_API int PipeQ_Listen(PipeQ **q, const char *addr, uint32_t flags, int *fd, uint32_t reserved1,
                         uint32_t reserved2) {
    (void)flags;
    (void)reserved1;
    (void)reserved2;
    if (!q || !addr || !fd) return 0;
    return Guarded(__func__, [&] { return pipeq::ListenOn(q, addr, fd); });
}

KRP_API int PipeQ_SendItem(PipeQ *q, const void *item, uint32_t len, uint32_t peer) {
    if (!q || !item || len == 0 || len > PIPEQ_ITEM_MAX) return 0;
    // Inside the lambda __func__ would name the lambda's own call operator, so the name is taken
    // out here.
    static const char *const func = __func__;
    return Guarded(func, [&] {
        // A client has one peer, numbered 0, and no link until the handshake is done; a send
        // before that returns 0.
        if (!q->listening)
            return peer == 0 && q->link && q->link->Send(func, pqwire::kData, item, len, true) ? 1
                                                                                               : 0;
        return SendToPeer(*q, func, item, len, peer);
    });
}

KRP_API int PipeQ_SendParts(PipeQ *q, const void *head, uint32_t head_len, const void *body,
                            uint32_t body_len, uint32_t peer) {
    // Added in 64 bits so that the sum cannot wrap: 4294967295 + 2 would be 1 in 32 bits and pass
    // the length check.
    const uint64_t len = static_cast<uint64_t>(head_len) + body_len;
    if (!q || (head_len != 0 && !head) || (body_len != 0 && !body) || len == 0 ||
        len > PIPEQ_ITEM_MAX)
        return 0;
    static const char *const func = __func__;
    if (q->listening)
        return Guarded(func, [&] { return SendJoined(*q, head, head_len, body, body_len, peer); });
    return Guarded(func, [&] {
        // iovec has no const form, but the parts are only read. WriteMessage advances its own copy
        // of the entries, so a second attempt starts from the full parts again.
        const iovec parts[2] = {{const_cast<void *>(head), head_len},
                                {const_cast<void *>(body), body_len}};
        return peer == 0 && q->link &&
                       q->link->Send(func, pqwire::kData, parts, 2, static_cast<size_t>(len), true)
                   ? 1
                   : 0;
    });
}

static_assert(pipeq::ClientChannel::kHeadLen <= PIPEQ_SEND_ROOM,
              "a client's framing fits in the room in front of an item");

KRP_API int PipeQ_SendInPlace(PipeQ *q, void *item, uint32_t len, uint32_t peer) {
    if (!q || !item || len == 0 || len > PIPEQ_ITEM_MAX) return 0;
    static const char *const func = __func__;
    return Guarded(func, [&] {
        if (!q->listening)
            return peer == 0 && q->link &&
                           q->link->SendInPlace(func, static_cast<uint8_t *>(item), len, true)
                       ? 1
                       : 0;
        // The service's channel sends its header from a separate block, so the room in front of
        // item is not written here.
        return SendToPeer(*q, func, item, len, peer);
    });
}

KRP_API int PipeQ_RecvItem(PipeQ *q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    if (len) *len = 0;
    // On a client, an item larger than size is not kept for another try: with size 64, a waiting
    // item of 100 bytes is dropped and adds 1 to the loss count.
    if (!q || !buf || size == 0 || !len) return 0;
    return Guarded(__func__, [&] {
        return q->listening ? pipeq::RecvListener(*q, buf, size, len, peer)
                            : pipeq::RecvClient(*q, buf, size, len, peer);
    });
}

// Reading does not reset the count, so losses since an earlier call are the difference of two
// readings, until it stops at UINT32_MAX.
KRP_API int PipeQ_GetItemPathLose(PipeQ *q, uint32_t *count) {
    if (!q || !count) return 0;
    *count = q->lost.Get();
    return 1;
}

KRP_API int PipeQ_IsConnected(PipeQ *q) {
    if (!q || q->listening || !q->link) return 0;
    static const char *const func = __func__;
    // This is more than a query: a hang-up found here marks the channel lost for good, and sends
    // then fail. Items that arrived before it can still be received.
    return Guarded(func, [&] { return q->link->CheckLink(func) ? 1 : 0; });
}

// count is the number of open peers, not of those written: with 5 open and max 3, peers gets 3 and
// count is 5. With max 0, peers may be null.
KRP_API int PipeQ_GetPeers(PipeQ *q, uint32_t *peers, uint32_t max, uint32_t *count) {
    if (!q || !q->listening || !count || (max > 0 && !peers)) return 0;
    std::lock_guard<std::mutex> lock(q->svc->mu);
    uint32_t n = 0;
    for (const auto &entry : q->svc->peers) {
        // A stalled peer still counts as open; pending and lost ones are passed over.
        if (!entry.second->open()) continue;
        if (n < max) peers[n] = entry.first;
        ++n;
    }
    *count = n;
    return 1;
}

KRP_API int PipeQ_Del(PipeQ **q) {
    if (!q || !*q) return 0;
    // Ownership moves here first, so the queue is deleted on return even when its release throws.
    std::unique_ptr<PipeQ> queue(*q);
    *q = nullptr;
    Guarded(__func__, [&] {
        // Releasing a client can block for about half a second: up to kSendWaitMs to send the bye,
        // then up to kByeWaitMs for the service to close.
        if (queue->listening)
            pipeq::ReleaseListener(*queue);
        else
            pipeq::ReleaseClient(*queue);
        return 1;
    });
    return 1;
}

} // extern "C"
