// The transitions of the handle's link (Link.h).
#include "Link.h"

#include "BtLibHdl.h"

namespace kbt {

LinkState Link_State(const BtLibHdl *hdl) { return hdl->Link.load(); }

bool Link_IsUp(const BtLibHdl *hdl) { return Link_State(hdl) == LinkState::Up; }

PipeQ *Link_QueueFor(const BtLibHdl *hdl, msg::Id id) {
    return Link_QueueFor(Link_State(hdl), hdl->QueueHdl, id);
}

void Link_Attach(BtLibHdl *hdl, PipeQ *queue, int32_t fd) {
    hdl->QueueHdl = queue;
    hdl->QueueFd = fd;
    hdl->QueueWatched = true;
    // Stored after the queue words, so that a thread that loads Joining finds them set.
    hdl->Link.store(LinkState::Joining);
}

void Link_Announced(BtLibHdl *hdl) { hdl->Link.store(LinkState::Up); }

void Link_Unwatch(BtLibHdl *hdl) {
    if (hdl->QueueWatched) FdPoll_DelFd(hdl->PollHdl, hdl->QueueFd);
    // Cleared so that a later Link_Take passes watched as false and Link_End does not remove the
    // descriptor a second time.
    hdl->QueueWatched = false;
}

LinkParts Link_Take(BtLibHdl *hdl, LinkState to) {
    const LinkParts parts{hdl->QueueHdl, hdl->QueueFd, hdl->QueueWatched};
    hdl->QueueHdl = nullptr;
    hdl->QueueFd = -1;
    hdl->QueueWatched = false;
    hdl->Link.store(to);
    return parts;
}

void Link_End(BtLibHdl *hdl, LinkParts &parts) {
    if (parts.watched) FdPoll_DelFd(hdl->PollHdl, parts.fd);
    parts.watched = false;
    // Null when the link had no queue, or when BtLib_LinkLost moved it to RetiredQueue for senders
    // that may still use it.
    if (parts.queue != nullptr) PipeQ_Del(&parts.queue);
}

} // namespace kbt
