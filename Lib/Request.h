// The common steps of every request made on the caller's thread: take the
// handle's lock, test ExclusiveCtrl where the request needs it, queue the
// payload and write the request's one record, all under the lock.
#ifndef KBT_REQUEST_H
#define KBT_REQUEST_H

#include <cstdint>

#include "kbt.h"

namespace kbt {

enum class Exclusive : bool { NotNeeded = false, Needed = true };

// Sends message id with the payload (type 1). On success writes the
// information record fmt under the caller's module, function and line; on
// failure "SendMsg Error" and BT_ERR_FAIL. The record is written before the
// lock is released.
BtRet SendRequest(BtLibHdl *hdl, Exclusive exclusive, uint32_t id, const void *payload,
                  uint32_t len, const char *module, const char *func, int line, const char *fmt,
                  ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 9, 10)))
#endif
    ;

} // namespace kbt

// Used inside a request function after its argument tests.
#define KBT_SEND_REQUEST(hdl, exclusive, id, payload, len, ...)                                    \
    ::kbt::SendRequest((hdl), (exclusive), (id), (payload), (len), KBT_LOG_MODULE, __func__,      \
                       __LINE__, __VA_ARGS__)

#endif // KBT_REQUEST_H
