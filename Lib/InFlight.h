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

// Entries per handle (12 KiB). A request made while the table is full is
// refused before anything is sent (BT_ERR_FAIL and the record "InFlight
// Full,Id=%d,Ctx=0x%x"), so that BT_OK always means one outcome will come.
constexpr uint32_t kInFlightMax = 1024;

constexpr uint8_t kLive = 1;
constexpr uint8_t kSending = 2;

struct InFlightEntry {
    uint32_t ctx;
    // The answer's deadline on the millisecond tick (kbt_GetTickMs), or 0
    // for none (kbt_SetAnswerTimeout).
    uint32_t due;
    uint8_t id; // message identifier
    // 0 once answered (a gap until the older ones go); kLive, or kSending
    // while the request's own send is still under way.
    uint8_t live;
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
    // Counts the events that can take a sending entry out of its slot: the
    // entries moving (Compact, InFlight_TakeAll) and an answer that retires
    // an entry still sending. While it stands still, a ticket's slot still
    // holds its request's entry.
    uint32_t moves;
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

// Where InFlight_Add put an entry, so that the sender finds it again
// without a search.
struct InFlightTicket {
    uint32_t slot;
    uint32_t moves; // the table's moves when the entry was made
};

enum class InFlightAdd { Added, Full, FirstFull };

// The table's inner steps that the inline entry points below use too.
namespace inflight {

static_assert((kInFlightBuckets & (kInFlightBuckets - 1)) == 0, "a power of two");
static_assert(kInFlightMax < 0xFFFF, "1 + a slot fits 16 bits");

inline uint32_t BucketOf(uint32_t id, uint32_t ctx) {
    const uint32_t h = (ctx ^ (id << 24)) * 2654435761u;
    return h >> 21 & (kInFlightBuckets - 1);
}

// Appends the entry in slot to its bucket's chain.
inline void Link(InFlightTable &table, uint32_t slot) {
    InFlightEntry &e = table.entries[slot];
    const uint32_t b = BucketOf(e.id, e.ctx);
    e.next = 0;
    if (table.last[b] != 0)
        table.entries[table.last[b] - 1].next = static_cast<uint16_t>(slot + 1);
    else
        table.first[b] = static_cast<uint16_t>(slot + 1);
    table.last[b] = static_cast<uint16_t>(slot + 1);
}

// Enters a request behind the newest entry, under the lock, with room.
inline void Enter(InFlightTable &table, msg::Id id, uint32_t ctx, uint8_t state, uint32_t due,
                  InFlightTicket *ticket) {
    const uint32_t slot = (table.head + table.count) % kInFlightMax;
    table.entries[slot] = {ctx, due, static_cast<uint8_t>(msg::Word(id)), state, 0};
    Link(table, slot);
    ++table.count;
    SetLive(table, Live(table) + 1);
    table.full = false;
    if (ticket != nullptr) *ticket = {slot, table.moves};
}

// InFlight_Add when the ring is at its end, under the lock: closes the
// gaps of answered entries if there are any, else refuses.
InFlightAdd AddCrowded(InFlightTable &table, msg::Id id, uint32_t ctx, uint8_t state, uint32_t due,
                       InFlightTicket *ticket);

} // namespace inflight

// Enters a request about to be sent (the request path enters it as
// kSending). Full when the table has no room; FirstFull for the first such
// request since the table last had room. When Added, *ticket (if not null)
// names the entry for InFlight_SendDone.
inline InFlightAdd InFlight_Add(InFlightTable &table, msg::Id id, uint32_t ctx,
                                uint8_t state = kLive, uint32_t due = 0,
                                InFlightTicket *ticket = nullptr) {
    HdlLockGuard guard(&table.lock);
    if (table.count == kInFlightMax)
        return inflight::AddCrowded(table, id, ctx, state, due, ticket);
    inflight::Enter(table, id, ctx, state, due, ticket);
    return InFlightAdd::Added;
}
// Takes out the newest entry again. Called right after InFlight_Add
// returned Added, with nothing entered since.
void InFlight_DropNewest(InFlightTable &table);
// The send of a request entered with InFlight_Add is done: its newest
// sending entry with this identifier and Ctx becomes a plain live one when
// sent, or goes when not (other senders may have entered requests since).
// False when there is none (its answer came first).
bool InFlight_SendDone(InFlightTable &table, uint32_t id, uint32_t ctx, bool sent);
// The same for the entry that InFlight_Add's ticket names: the entry is
// taken from its slot while nothing has moved it, and searched for as
// above otherwise.
inline bool InFlight_SendDone(InFlightTable &table, const InFlightTicket &ticket, uint32_t id,
                              uint32_t ctx, bool sent) {
    if (sent) {
        HdlLockGuard guard(&table.lock);
        // Nothing moved the entry and no answer took it: it is in its slot,
        // and a sent request's entry only changes its state there.
        if (ticket.moves == table.moves) {
            table.entries[ticket.slot].live = kLive;
            return true;
        }
    }
    return InFlight_SendDone(table, id, ctx, sent);
}
// InFlight_Answered's search, with entries in the table.
bool InFlight_AnswerMatch(InFlightTable &table, uint32_t id, uint32_t ctx);
// Drops the oldest entry with this identifier and Ctx; false when there is
// none (the answer is late, or answers no request of the handle).
inline bool InFlight_Answered(InFlightTable &table, uint32_t id, uint32_t ctx) {
    // With nothing in flight there is nothing to match, and the lock is not
    // taken (inline: the dispatcher asks for every answer). The entry of a
    // request that this answer can belong to is already counted: it was
    // made before the request went out, and the queue's send and this
    // receive order the two.
    return Live(table) != 0 && InFlight_AnswerMatch(table, id, ctx);
}
// Moves the entries whose deadline has passed at now, and whose send is
// done, into out (kInFlightMax entries); returns how many. *more tells
// whether entries with a deadline are left.
uint32_t InFlight_TakeExpired(InFlightTable &table, uint32_t now, InFlightEntry *out, bool *more);
// Moves the live entries whose send is done, oldest first, into out
// (kInFlightMax entries) and returns how many there were; only the entries
// still sending stay (a loss takes the others, and their senders learn the
// outcome of their own sends). With no send under way it empties the table.
uint32_t InFlight_TakeAll(InFlightTable &table, InFlightEntry *out);

} // namespace kbt

#endif // KBT_INFLIGHT_H
