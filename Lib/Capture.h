// Capture of a handle's frames and local events into a capture file
// (Common/CaptureFormat.h, docs/capture.md). The hooks below sit where a
// frame is sent, where one is received, and where the local events are
// recorded; each is one test of a process-wide word while no handle
// captures, and does no heap allocation either way.
#ifndef KBT_CAPTURE_H
#define KBT_CAPTURE_H

#include <atomic>
#include <cstdint>

#include "BtMsg.h"
#include "CaptureFormat.h"
#include "InFlight.h"
#include "kbt.h"

namespace kbt {

// Handles that capture now; 0 keeps every hook to its one test.
extern std::atomic<uint32_t> CaptureHandles;

inline bool Capturing() { return CaptureHandles.load(std::memory_order_relaxed) != 0; }

// Creation: reads KBT_CAPTURE (and KBT_CAPTURE_LIMIT, KBT_CAPTURE_KEEP_SECRETS)
// once per process, at the first handle's creation, and attaches hdl to the
// file they name. Deletion (and a failed creation) detaches it again.
void Capture_Attach(BtLibHdl *hdl);
void Capture_Detach(BtLibHdl *hdl);
// kbt_SetCapture: a file of the handle's own (path not null), or none.
BtRet Capture_Set(BtLibHdl *hdl, const char *path, uint32_t flags, uint32_t limit);

// The slow halves of the hooks.
void Capture_WriteSent(BtLibHdl *hdl, uint32_t id, const void *payload, uint32_t len);
void Capture_WriteReceived(BtLibHdl *hdl, const unsigned char *frame, uint32_t len);
void Capture_WriteEvent(BtLibHdl *hdl, cap::Event event, uint32_t id, uint32_t ctx, int32_t value1,
                        int32_t value2);
void Capture_WriteLinkLost(BtLibHdl *hdl, const InFlightEntry *failed, uint32_t n);

// A request's frame as kbt_SendMsg queued it: the header and len bytes of
// payload (zeros for a null payload).
inline void Capture_Sent(BtLibHdl *hdl, msg::Id id, const void *payload, uint32_t len) {
    if (Capturing()) Capture_WriteSent(hdl, msg::Word(id), payload, len);
}
// A frame taken off the handle's queue.
inline void Capture_Received(BtLibHdl *hdl, const unsigned char *frame, uint32_t len) {
    if (Capturing()) Capture_WriteReceived(hdl, frame, len);
}
inline void Capture_Event(BtLibHdl *hdl, cap::Event event, uint32_t id, uint32_t ctx,
                          int32_t value1, int32_t value2) {
    if (Capturing()) Capture_WriteEvent(hdl, event, id, ctx, value1, value2);
}
// The handle was announced on a new link.
inline void Capture_LinkUp(BtLibHdl *hdl, uint32_t reconnects) {
    if (Capturing())
        Capture_WriteEvent(hdl, cap::Event::LinkUp, 0, 0, static_cast<int32_t>(reconnects), 0);
}
// A line of the open sequence driven through PortCtrlCb.
inline void Capture_Line(BtLibHdl *hdl, int32_t port, int32_t level, uint32_t ctx) {
    if (Capturing()) Capture_WriteEvent(hdl, cap::Event::LineChange, 0, ctx, port, level);
}
// A request that was not sent: BT_ERR_NOT_EXCLUSIVE, or BT_ERR_FAIL when no
// queue took it.
// Returns result.
inline BtRet Capture_Refused(BtLibHdl *hdl, msg::Id id, uint32_t ctx, BtRet result) {
    if (Capturing())
        Capture_WriteEvent(hdl, cap::Event::RequestRefused, msg::Word(id), ctx, result, 0);
    return result;
}
// The loss of the link and the requests that it failed.
inline void Capture_LinkLost(BtLibHdl *hdl, const InFlightEntry *failed, uint32_t n) {
    if (Capturing()) Capture_WriteLinkLost(hdl, failed, n);
}

} // namespace kbt

#endif // KBT_CAPTURE_H
