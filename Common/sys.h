// The common module: queue connect, listen and send (sys.cpp); the
// share-directory file utilities and the millisecond clock
// (sys_fileutil.cpp). The share directory itself is ShareDir.h.
#ifndef KBT_SYS_H
#define KBT_SYS_H

#include <cstdint>

#include "BtMsg.h"
#include "pipeq.h"

// Frames the payload with the 12-byte header (kbt::msg::Hdr) and queues it. Returns 1 when queued,
// 0 otherwise. A null payload with a nonzero length sends that many zero bytes.
int kbt_SendMsg(PipeQ *queue, uint32_t id, uint32_t type, const void *payload, uint32_t len);

namespace kbt {

// The scratch in front of a payload that kbt_SendMsgInPlace writes the
// header and the queue's framing into.
constexpr uint32_t kSendRoom = 32;
static_assert(kSendRoom >= sizeof(msg::Hdr) + PIPEQ_SEND_ROOM, "header and framing fit");

// A payload with the room in front of it, so that its frame is sent from
// where the payload was built.
template <class P> struct Framed {
    static_assert(alignof(P) <= 8, "the payload follows the room directly");
    alignas(8) unsigned char room[kSendRoom];
    P body;
    P *operator->() { return &body; }
};

} // namespace kbt

// kbt_SendMsg for a payload that has kbt::kSendRoom bytes of scratch in front
// of it (the body of a kbt::Framed): the header is written there and the
// frame goes out from where it is, as one block. The same results and
// records as kbt_SendMsg; payload is not NULL.
int kbt_SendMsgInPlace(PipeQ *queue, uint32_t id, uint32_t type, void *payload, uint32_t len);

// Connects a new queue to the endpoint; 1 on success, else 0 and "Connect error".
int kbt_Connect(PipeQ **queue, const char *addr, int *fd);
// The listening counterpart; 1 on success, else 0 and "Listen error".
int kbt_Listen(PipeQ **queue, const char *addr, int *fd);

// Share-directory utilities. Directories are plain prefixes ending in "/";
// paths are composed by ShareDir_Compose (ShareDir.h).
int kbt_Rename(const char *old_name, const char *old_dir, const char *new_name,
               const char *new_dir);
int kbt_Remove(const char *dir, const char *name);
int kbt_RemoveSoftLink(const char *dir, const char *name);
uint32_t kbt_GetTickMs(void);

#endif // KBT_SYS_H
