// The common steps of every request made on the caller's thread: take the
// handle's lock, test ExclusiveCtrl where the request needs it, queue the
// payload and write the request's one record, all under the lock.
#ifndef KBT_REQUEST_H
#define KBT_REQUEST_H

#include <cstdint>

#include "kbt.h"
#include "kdlt.h"

namespace kbt {

enum class Exclusive : bool { NotNeeded = false, Needed = true };

// Writes a request's information record on the given context, under the
// caller's function name and line.
using RequestRecord = void (*)(void *user, int ctx, const char *func, int line);

// Sends message id with the payload (type 1). On success calls record to
// write the information record under the caller's module, function and
// line; on failure writes "SendMsg Error" and returns BT_ERR_FAIL. The
// record is written before the lock is released.
BtRet SendRequest(BtLibHdl *hdl, Exclusive exclusive, uint32_t id, const void *payload,
                  uint32_t len, const char *module, const char *func, int line,
                  RequestRecord record, void *user);

template <class Fn>
BtRet SendRequestWith(BtLibHdl *hdl, Exclusive exclusive, uint32_t id, const void *payload,
                      uint32_t len, const char *module, const char *func, int line, Fn &&fn) {
    return SendRequest(
        hdl, exclusive, id, payload, len, module, func, line,
        [](void *user, int ctx, const char *f, int l) { (*static_cast<Fn *>(user))(ctx, f, l); },
        &fn);
}

} // namespace kbt

// Used inside a request function after its argument tests. The record's
// format and arguments go straight to kdlt_Log (which checks them against
// each other), so a request's text is formatted once, not first into a
// buffer of its own and then again as the record.
#define KBT_SEND_REQUEST(hdl, exclusive, id, payload, len, ...)                                    \
    ::kbt::SendRequestWith((hdl), (exclusive), (id), (payload), (len), KBT_LOG_MODULE, __func__,   \
                           __LINE__, [&](int kbt_ctx_, const char *kbt_func_, int kbt_line_) {     \
                               kdlt_Log(kbt_ctx_, KDLT_LEVEL_INFO, 0, KBT_LOG_MODULE, kbt_func_,   \
                                        kbt_line_, __VA_ARGS__);                                   \
                           })

#endif // KBT_REQUEST_H
