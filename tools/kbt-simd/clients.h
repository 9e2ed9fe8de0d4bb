// The client table: one record per handle that announced itself with
// CreatHdlReq, keyed by the peer word of its queue and its handle word.
// Notifications are addressed with these two words.
#ifndef KBT_SIMD_CLIENTS_H
#define KBT_SIMD_CLIENTS_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "scheduler.h"

namespace simd {

// Where a message goes: the client queue (peer) and the handle word that the
// message carries.
struct Endpoint {
    uint32_t peer = 0;
    uint32_t hdl = 0;
    bool operator==(const Endpoint &o) const { return peer == o.peer && hdl == o.hdl; }
    bool operator!=(const Endpoint &o) const { return !(*this == o); }
};

struct Client {
    Endpoint at;
    // Scripted notifications still to come for this client.
    std::vector<Scheduler::Id> pending;
};

class ClientTable {
public:
    // Adds a record, or returns the existing one for the same peer and
    // handle (a handle announced twice). *added tells which.
    Client &Add(Endpoint at, bool *added);
    // Removes the record and hands it back (so its timers can be cancelled).
    bool Remove(Endpoint at, Client *removed);
    Client *Find(Endpoint at);
    bool Has(Endpoint at) const { return map_.count(Key(at)) != 0; }
    // Removes and returns every record whose peer is not in connected
    // (sorted): clients whose queue went away without DelHdlReq.
    std::vector<Client> Prune(const std::vector<uint32_t> &connected);
    std::vector<Endpoint> All() const;
    size_t size() const { return map_.size(); }

private:
    static std::pair<uint32_t, uint32_t> Key(Endpoint at) { return {at.peer, at.hdl}; }
    std::map<std::pair<uint32_t, uint32_t>, Client> map_;
};

} // namespace simd

#endif // KBT_SIMD_CLIENTS_H
