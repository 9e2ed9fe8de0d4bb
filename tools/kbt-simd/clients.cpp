/*
 * Keeps one record per announced peer and handle in an ordered map. Add creates or finds a record;
 * Remove and Prune move records out with their pending timer ids, so the caller can still cancel
 * those timers. The table itself cancels nothing.
 */
#include "clients.h"

#include <algorithm>

namespace simd {

Client &ClientTable::Add(Endpoint at, bool *added) {
    auto it = map_.find(Key(at));
    *added = it == map_.end();
    if (*added) it = map_.emplace(Key(at), Client{at, {}}).first;
    return it->second;
}

bool ClientTable::Remove(Endpoint at, Client *removed) {
    auto it = map_.find(Key(at));
    if (it == map_.end()) return false;
    *removed = std::move(it->second);
    map_.erase(it);
    return true;
}

Client *ClientTable::Find(Endpoint at) {
    auto it = map_.find(Key(at));
    return it == map_.end() ? nullptr : &it->second;
}

// The lookup is a binary search, so connected must be sorted. All handles of a lost peer go
// together.
std::vector<Client> ClientTable::Prune(const std::vector<uint32_t> &connected) {
    std::vector<Client> gone;
    for (auto it = map_.begin(); it != map_.end();) {
        if (std::binary_search(connected.begin(), connected.end(), it->first.first)) {
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second));
        it = map_.erase(it);
    }
    return gone;
}

std::vector<Endpoint> ClientTable::All() const {
    std::vector<Endpoint> out;
    out.reserve(map_.size());
    for (const auto &entry : map_)
        out.push_back(entry.second.at);
    return out;
}

} // namespace simd
