// The handle's link to the service as one named state, and the transitions
// between its states. Link.cpp is the only writer of the state and of the
// watched flag, and after creation's connect (kbt_Connect fills QueueHdl
// and QueueFd) of the queue and descriptor words too.
//
//   Closed  --Link_Attach-->  Joining  --Link_Announced-->  Up
//     ^  (creation)             |  ^                         |
//     |                         |  |  (reconnect attempt)    | loss
//     +---Link_Take(Closed)-----+  +---------- Lost <--------+ Link_Take(Lost)
//         (creation failure,          (an attempt that fails goes back
//          deletion)                   with Link_Take(Lost))
//
// Closed: the handle has no queue yet, or none any more. Joining: a queue
// is attached and its descriptor is on the poll instance (a reconnect's
// queue may still be connecting); only the announcement of the handle
// (CreatHdl) may go out on it. Up: the service
// knows the handle, and every request goes out on the queue. Lost: the
// queue is gone; the reconnect timer (Reconnect.cpp) makes attempts.
//
// The one teardown of a link is Link_Take followed by Link_End: creation
// failure and deletion (BtLib_api.cpp) and the loss of the link
// (Reconnect.cpp) all end a queue this way.
#ifndef KBT_LINK_H
#define KBT_LINK_H

#include <cstdint>

#include "BtMsg.h"

struct BtLibHdl;
struct PipeQ;

namespace kbt {

enum class LinkState : int { Closed, Joining, Up, Lost };

// What Link_Take took out of a handle, for Link_End.
struct LinkParts {
    PipeQ *queue;
    int32_t fd;
    bool watched; // fd is on the handle's poll instance
};

// The handle's state (any thread).
LinkState Link_State(const BtLibHdl *hdl);
bool Link_IsUp(const BtLibHdl *hdl);

// The queue that request id may go out on, or nullptr while the link does
// not carry it. Called under the handle's lock.
PipeQ *Link_QueueFor(const BtLibHdl *hdl, msg::Id id);
// The same from the handle's state and queue words as read under its lock
// (the request path's inline form).
inline PipeQ *Link_QueueFor(LinkState state, PipeQ *queue, msg::Id id) {
    if (state == LinkState::Up) return queue;
    // Only the announcement goes out before the link is up again.
    if (state == LinkState::Joining && id == msg::Id::CreatHdl) return queue;
    return nullptr;
}

// Closed or Lost to Joining: queue and its descriptor fd, already on the
// poll instance, become the handle's. Under the handle's lock once other
// threads can send.
void Link_Attach(BtLibHdl *hdl, PipeQ *queue, int32_t fd);
// Joining to Up: the announcement went out.
void Link_Announced(BtLibHdl *hdl);
// Takes the descriptor off the poll instance, before the deletion's last
// message: from here on the dispatcher is not called for the handle.
void Link_Unwatch(BtLibHdl *hdl);
// Takes the queue and its descriptor out of the handle and sets the state
// to `to` (Closed or Lost). Under the handle's lock once other threads can
// send, so that no sender holds the queue afterwards.
LinkParts Link_Take(BtLibHdl *hdl, LinkState to);
// Ends what Link_Take took: the descriptor leaves the poll instance, then
// the queue goes. Needs no lock.
void Link_End(BtLibHdl *hdl, LinkParts &parts);

} // namespace kbt

#endif // KBT_LINK_H
