// The requests in flight on one handle: those that were queued, have an
// answer message and have not been answered yet. A fixed ring per handle,
// in the order the requests went out, so that the request path allocates
// nothing. The table has a lock word of its own, held only for the table
// work itself: the loop thread matches answers without waiting for a sender
// that holds the handle's lock across a send that waits for room. A request
// is entered just before its frame is sent (so that its answer cannot come
// first) and taken out again when the send fails.
//
// When the link to the service is lost, the loop thread takes every entry
// (InFlight_TakeAll) and the dispatcher calls each request's answer slot
// once with BT_ERR_FAIL and its Ctx (InFlight_FailAll, BtLib.h). An answer
// that arrives is matched by identifier and Ctx, oldest first, and its
// entry goes; the answer itself is delivered as always, matched or not. The
// table holds entries only: it calls no callback.
#ifndef KBT_INFLIGHT_H
#define KBT_INFLIGHT_H

#include <atomic>
#include <cstdint>

#include "BtMsg.h"
#include "HdlLock.h"

namespace kbt {

// Entries per handle (8 KiB). A request made while the table is full still
// goes out, but is not tracked: should the link be lost before its answer,
// it gets no callback. The first such request after the table had room
// writes one warning record.
constexpr uint32_t kInFlightMax = 1024;

struct InFlightEntry {
    uint32_t ctx;
    uint8_t id;    // message identifier
    bool live;     // false once answered (a gap until the older ones go)
    uint16_t next; // the next live entry of its bucket, as 1 + slot; 0: none
};

// Buckets by identifier and Ctx. The live entries of a bucket form a chain
// in the order they went out, so that an answer looks only at the entries
// that share its bucket: one whose bucket is empty is not searched for, and
// answers to requests the table does not hold (for instance when requests
// that are never answered have filled it) cost no pass over the table.
constexpr uint32_t kInFlightBuckets = 2048;

struct InFlightTable {
    InFlightEntry entries[kInFlightMax];
    uint32_t head;  // index of the oldest entry
    uint32_t count; // entries from head on, answered gaps included
    // Entries not answered yet; changed under the lock only, read without it
    // by the test for an empty table.
    std::atomic<uint32_t> live;
    bool full; // the last request found the table full
    HdlLockWord lock;
    // Per bucket, the oldest and the newest live entry as 1 + slot (0: the
    // bucket is empty), so that a new table is all zero.
    uint16_t first[kInFlightBuckets];
    uint16_t last[kInFlightBuckets];
};

inline uint32_t Live(const InFlightTable &table) {
    return table.live.load(std::memory_order_relaxed);
}
// Under the table's lock: one writer at a time, so no read-modify-write.
inline void SetLive(InFlightTable &table, uint32_t n) {
    table.live.store(n, std::memory_order_relaxed);
}

enum class InFlightAdd { Added, Full, FirstFull };
// Enters a request about to be sent. Full when the table has no room;
// FirstFull for the first such request since the table last had room (the
// one that writes the warning). Called under the handle's lock.
InFlightAdd InFlight_Add(InFlightTable &table, msg::Id id, uint32_t ctx);
// Takes out the newest entry again (its send failed). Called under the
// handle's lock, right after InFlight_Add returned Added.
void InFlight_DropNewest(InFlightTable &table);
// Drops the oldest entry with this identifier and Ctx, if any.
void InFlight_Answered(InFlightTable &table, uint32_t id, uint32_t ctx);
// Moves the live entries, oldest first, into out (kInFlightMax entries) and
// empties the table; returns how many there were.
uint32_t InFlight_TakeAll(InFlightTable &table, InFlightEntry *out);

} // namespace kbt

#endif // KBT_INFLIGHT_H
