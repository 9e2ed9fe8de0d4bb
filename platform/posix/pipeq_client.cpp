// The client's queue (docs/transport.md): connecting, in steps of the
// handshake (pipeq_dial.cpp) that a caller drives from its loop or that
// PipeQ_Connect runs to the end within the budget; the receive step; and
// the release.
#include <poll.h>

#include "kdlt.h"
#include "pipeq_queue.h"

namespace pipeq {
namespace {

// Longest wait of a releasing client for the service to close the channel
// in answer to its bye.
constexpr int kByeWaitMs = 200;
// Bound of the work of one receive call.
constexpr int kMaxTurns = 64;

} // namespace

int BeginClient(PipeQ **q, const char *addr, int *fd) {
    std::unique_ptr<Dial> dial = Dial::Begin(addr);
    if (!dial) return 0;
    std::unique_ptr<PipeQ> queue(new PipeQ);
    *fd = dial->fd();
    queue->dial = std::move(dial);
    *q = queue.release();
    return 1;
}

int StepClient(PipeQ &q, int *wait_ms) {
    *wait_ms = 0;
    if (q.link) return 1;
    if (!q.dial) return 0;
    switch (q.dial->Step(wait_ms)) {
    case Dial::Result::kPending: return -1;
    // The dial keeps the descriptor that the caller still watches.
    case Dial::Result::kFailed: return 0;
    case Dial::Result::kDone: break;
    }
    q.link = q.dial->TakeChannel();
    q.dial.reset();
    return 1;
}

int ConnectClient(PipeQ **q, const char *addr, int *fd) {
    PipeQ *queue = nullptr;
    int qfd = -1;
    if (BeginClient(&queue, addr, &qfd) == 0) return 0;
    for (;;) {
        int wait_ms = 0;
        const int r = StepClient(*queue, &wait_ms);
        if (r == 1) break;
        if (r == 0) {
            delete queue;
            return 0;
        }
        // Every wait is bounded by what is left of the budget.
        pollfd p{qfd, POLLIN, 0};
        poll(&p, 1, wait_ms);
    }
    *fd = qfd;
    *q = queue;
    return 1;
}

int RecvClient(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer) {
    if (!q.link) return 0;
    ClientChannel &c = *q.link;
    for (int turn = 0; turn < kMaxTurns; ++turn) {
        switch (c.Take("PipeQ_RecvItem", buf, size, len, &q.lost)) {
        case Took::kNothing:
        case Took::kBye: return 0;
        case Took::kItem:
            if (peer) *peer = 0;
            return 1;
        default: break;
        }
    }
    return 0;
}

void ReleaseClient(PipeQ &q) {
    // Closing a socket drops what the service has not read yet, so a client
    // says bye and waits for the service to close the channel: the bye comes
    // last on the stream, so everything before it has arrived.
    if (q.link && !q.link->lost()) q.link->SayByeAndWait(kByeWaitMs);
}

} // namespace pipeq
