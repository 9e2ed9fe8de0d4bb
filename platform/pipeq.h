/*
 * Message queue service: carries items (byte blocks of up to PIPEQ_ITEM_MAX
 * bytes) between the library and the Bluetooth service over a local IPC
 * endpoint. The wire form is described in docs/transport.md.
 *
 * A client queue (PipeQ_Connect) talks to exactly one service and sees only
 * the items that the service sends to that queue. A listening queue
 * (PipeQ_Listen) is the service side: it accepts any number of client queues
 * and names each by a nonzero peer word.
 *
 * Threads: PipeQ_SendItem may be called on several threads at once, and while
 * another thread is inside PipeQ_RecvItem on the same queue; every item
 * arrives whole. PipeQ_RecvItem is called by one thread at a time (the loop
 * thread). PipeQ_Del must not race with any other call on the same queue.
 *
 * Waits: PipeQ_Connect fails at once when nothing listens on the endpoint
 * and otherwise gives up after about 500 ms in all; a send waits at most
 * about 300 ms for its turn and for room towards the peer, and once one send
 * has timed out, later sends fail at once until the peer reads again. The
 * service side
 * does its housekeeping (new clients, clients that went away) inside
 * PipeQ_RecvItem, so a service must keep serving its descriptor; while
 * clients are connected that descriptor also becomes readable about twice a
 * second without an item, and PipeQ_RecvItem then returns 0.
 */
#ifndef PIPEQ_H
#define PIPEQ_H

#include <stdint.h>

#include "krp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PIPEQ_ITEM_MAX 4096u

typedef struct PipeQ PipeQ;

/* Connects a new client queue to the service listening on addr, an "ipc://"
 * address. Flags and the two reserved words are 0. Returns nonzero on
 * success, with *q holding the queue and *fd a descriptor that becomes
 * readable while an item is waiting (watch it for reading only; never read
 * or close it). Returns 0 at once when nothing listens there, when the
 * service is not trusted (docs/transport.md, "Trust"; a record says why),
 * and when no service answers within a short bounded time; *q and *fd are
 * then untouched. flags and the reserved words are not read. */
KRP_API int PipeQ_Connect(PipeQ **q, const char *addr, uint32_t flags, int *fd, uint32_t reserved1,
                          uint32_t reserved2);

/* Connecting in steps, for a caller that must not wait (an event loop):
 * PipeQ_ConnectBegin does what PipeQ_Connect does first and fails as it
 * does when the endpoint is not trusted or nothing listens (or its backlog
 * is full), without waiting. On success *q is a queue that is still
 * connecting and *fd the descriptor it keeps once connected; items are
 * neither sent nor received yet. Call PipeQ_ConnectStep when *fd reads as
 * ready, and at the latest after the *wait_ms it gave last: it goes on as far
 * as the sockets allow without waiting and returns 1 once the queue is
 * connected, -1 while it is not yet, and 0 when the connect failed (a record
 * says why; the queue is then of no use and the caller releases it with
 * PipeQ_Del). The whole connect fails within the same budget as
 * PipeQ_Connect. */
KRP_API int PipeQ_ConnectBegin(PipeQ **q, const char *addr, int *fd);
KRP_API int PipeQ_ConnectStep(PipeQ *q, int *wait_ms);

/* Service side: listens on addr, which must be an "ipc://" address. Same
 * results as PipeQ_Connect; fails when another service already listens there
 * (a socket file left behind by a service that died is taken over). Each
 * client gets a private socket next to the endpoint (see docs/transport.md),
 * removed again when the client goes or the queue is released. */
KRP_API int PipeQ_Listen(PipeQ **q, const char *addr, uint32_t flags, int *fd, uint32_t reserved1,
                         uint32_t reserved2);

/* Queues one item of 1 to PIPEQ_ITEM_MAX bytes. On a client queue peer is 0
 * (the service); on a listening queue it names the client queue that gets
 * the item. Returns nonzero only when the item is queued towards a connected
 * peer; returns 0 when there is none, when the peer's queue stays full beyond
 * a short bounded wait (and at once while the peer, after such a wait, has
 * not read again), or for a bad argument. An item reported as not sent
 * is never delivered. Peer words are nonzero and never reused within the
 * life of a listening queue. */
KRP_API int PipeQ_SendItem(PipeQ *q, const void *item, uint32_t len, uint32_t peer);

/**
 * @brief Queues one item made of two parts, head then body, as PipeQ_SendItem
 * queues their concatenation: the same item arrives, with the same bytes
 * on the wire. A client queue writes both parts from where they are, so the
 * caller need not copy them into one buffer first.
 * @param q the queue
 * @param head the item's first head_len bytes (may be NULL when head_len is 0)
 * @param head_len length of head
 * @param body the bytes that follow (may be NULL when body_len is 0)
 * @param body_len length of body; head_len + body_len is 1 to PIPEQ_ITEM_MAX
 * @param peer as for PipeQ_SendItem: 0 on a client queue, the client's peer
 *             word on a listening queue
 * @return nonzero when the item is queued, 0 as for PipeQ_SendItem (bad
 *         arguments among the causes)
 */
KRP_API int PipeQ_SendParts(PipeQ *q, const void *head, uint32_t head_len, const void *body,
                            uint32_t body_len, uint32_t peer);

/* The scratch bytes that PipeQ_SendInPlace may write in front of an item. */
#define PIPEQ_SEND_ROOM 20u

/* Queues the item of len bytes at item as PipeQ_SendItem does, with the same
 * result and the same bytes on the wire. The PIPEQ_SEND_ROOM bytes just
 * before item are the caller's scratch: the queue writes its own framing
 * there (their old contents are lost), so that a client queue hands framing
 * and item to the socket as one block, with one system call and no copy.
 * The item's own bytes are not changed. */
KRP_API int PipeQ_SendInPlace(PipeQ *q, void *item, uint32_t len, uint32_t peer);

/* Takes one waiting item into buf (size bytes) without blocking. Returns
 * nonzero and *len > 0 when an item was taken; returns 0 (or *len 0) when
 * nothing is waiting. An item longer than size is dropped and counted as lost.
 * When peer is not NULL it receives the sender's peer word (0 on a client
 * queue). */
KRP_API int PipeQ_RecvItem(PipeQ *q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer);

/* *count receives the number of items lost on the way to this queue since it
 * was connected (on the service side: from all clients together): gaps in
 * the senders' numbering and items dropped on receipt because they did not
 * fit the caller's buffer or were malformed. Returns nonzero on success. */
KRP_API int PipeQ_GetItemPathLose(PipeQ *q, uint32_t *count);

/* Service side: *count receives the number of client queues connected now,
 * and the first max of their peer words (in no particular order) are stored
 * in peers (which may be NULL when max is 0). A client that went away drops
 * out once PipeQ_RecvItem has noticed it. Returns nonzero on success; 0 on a
 * client queue or for a bad argument. */
KRP_API int PipeQ_GetPeers(PipeQ *q, uint32_t *peers, uint32_t max, uint32_t *count);

/* Client queue: nonzero while the queue is attached to the one service
 * instance that welcomed it. 0 as soon as this end knows that instance is
 * gone (a bye, the connection lost, any new connection of the channel's
 * address), and from then on for the life of the queue: it never carries
 * items to or from a later binder of the address, and every send fails at
 * once. A service that is alive but does not read (stalled) stays connected.
 * A send made just as the service goes away may still be accepted and then
 * lost on the way. The descriptor does not wake up for the loss; check this
 * after each receive turn and now and then. 0 for a listening queue. */
KRP_API int PipeQ_IsConnected(PipeQ *q);

/* Releases the queue and sets *q to NULL. Returns nonzero when a queue was
 * released. */
KRP_API int PipeQ_Del(PipeQ **q);

#ifdef __cplusplus
}
#endif

#endif /* PIPEQ_H */
