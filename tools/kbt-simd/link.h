// What the device models see of the service: the request being handled and
// the ways to answer it, notify clients and defer work. The service
// (service.cpp) implements it; the models never touch the queue themselves.
#ifndef KBT_SIMD_LINK_H
#define KBT_SIMD_LINK_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients.h"
#include "scheduler.h"
#include "wire.h"

namespace simd {

// A request taken off the queue, with its payload copied so that it can be
// handled later (a delayed answer).
struct Request {
    uint32_t peer = 0;
    uint32_t id = 0;
    uint32_t hdl = 0;
    uint32_t ctx = 0;
    std::vector<uint8_t> payload;
    // The Result that a --result rule forces on the answer, if any.
    std::optional<int> forced;

    Endpoint from() const { return Endpoint{peer, hdl}; }
    Reader read() const { return Reader(payload.data(), payload.size()); }
    // The payload as the request's message struct.
    template <class T> T As() const { return read().As<T>(); }
    // The Result to answer with when the model's own verdict is natural.
    int Result(int natural) const { return forced ? *forced : natural; }
    // True when the request takes effect: the model found it good and no
    // rule forces a failure on it. A forced failure changes nothing.
    bool Acts(int natural) const { return natural == BT_OK && Result(natural) == BT_OK; }
};

class Link {
public:
    virtual ~Link() = default;
    // Sends an answer (type 2) to the queue the request came from.
    virtual void Answer(const Request &req, const Payload &payload) = 0;
    // Sends a notification (type 3) to one client.
    virtual void Notify(Endpoint to, uint32_t id, const Payload &payload) = 0;
    // Sends a notification to every client, each with its own handle word,
    // and to also when it has no record (a handle the service did not see
    // being created).
    virtual void NotifyAll(Endpoint also, uint32_t id,
                           const std::function<Payload(uint32_t hdl)> &build) = 0;
    virtual Scheduler &Timers() = 0;
    // One line of the service's log.
    virtual void Note(const std::string &line) = 0;
};

// The 12-byte answer that most requests get: Result, Hdl, Ctx.
inline Payload ResultPayload(const Request &req, int result) {
    return Payload::Of(kbt::msg::ResultRsp{result, req.hdl, req.ctx});
}

} // namespace simd

#endif // KBT_SIMD_LINK_H
