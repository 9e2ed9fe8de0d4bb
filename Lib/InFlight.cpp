// The in-flight table (InFlight.h): a container of the requests that await
// an answer, with no knowledge of callbacks.
#include "InFlight.h"

#include <cstring>

namespace kbt {
namespace {

uint32_t At(const InFlightTable &table, uint32_t k) { return (table.head + k) % kInFlightMax; }

using inflight::BucketOf;
using inflight::Link;

uint32_t BucketOf(const InFlightEntry &e) { return BucketOf(e.id, e.ctx); }

// Takes the entry in slot out of bucket b's chain; prev is the entry before
// it there, as 1 + slot (0: it is the first).
void Unlink(InFlightTable &table, uint32_t b, uint32_t slot, uint32_t prev) {
    const uint16_t next = table.entries[slot].next;
    if (prev == 0)
        table.first[b] = next;
    else
        table.entries[prev - 1].next = next;
    if (table.last[b] == slot + 1) table.last[b] = static_cast<uint16_t>(prev);
}

// Marks the live entry in slot answered and takes it out of its chain.
void Retire(InFlightTable &table, uint32_t b, uint32_t slot, uint32_t prev) {
    table.entries[slot].live = false;
    Unlink(table, b, slot, prev);
    SetLive(table, Live(table) - 1);
}

void ClearBuckets(InFlightTable &table) {
    std::memset(table.first, 0, sizeof table.first);
    std::memset(table.last, 0, sizeof table.last);
}

// Drops answered entries at the old end.
void TrimHead(InFlightTable &table) {
    while (table.count > 0 && !table.entries[table.head].live) {
        table.head = (table.head + 1) % kInFlightMax;
        --table.count;
    }
}

// Closes the gaps of answered entries, keeping the order; used only when
// the table is full, so an unanswered old request costs one pass then.
void Compact(InFlightTable &table) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < table.count; ++k) {
        const InFlightEntry e = table.entries[At(table, k)];
        if (e.live) table.entries[At(table, kept++)] = e;
    }
    table.count = kept;
    ++table.moves;
    // The entries moved: the chains are made again, in the same order.
    ClearBuckets(table);
    for (uint32_t k = 0; k < kept; ++k)
        Link(table, At(table, k));
}

} // namespace

namespace inflight {

InFlightAdd AddCrowded(InFlightTable &table, msg::Id id, uint32_t ctx, uint8_t state, uint32_t due,
                       InFlightTicket *ticket) {
    if (table.count == kInFlightMax && Live(table) < kInFlightMax) Compact(table);
    if (table.count == kInFlightMax) {
        const bool first = !table.full;
        table.full = true;
        return first ? InFlightAdd::FirstFull : InFlightAdd::Full;
    }
    Enter(table, id, ctx, state, due, ticket);
    return InFlightAdd::Added;
}

} // namespace inflight

void InFlight_DropNewest(InFlightTable &table) {
    HdlLockGuard guard(&table.lock);
    if (table.count == 0) return;
    const uint32_t slot = At(table, table.count - 1);
    InFlightEntry &e = table.entries[slot];
    if (e.live) {
        // The newest entry is the last of its chain.
        const uint32_t b = BucketOf(e);
        uint32_t prev = 0;
        for (uint32_t s = table.first[b]; s != slot + 1; s = table.entries[s - 1].next)
            prev = s;
        Retire(table, b, slot, prev);
    }
    --table.count;
    TrimHead(table);
}

namespace {

bool SendDoneLocked(InFlightTable &table, uint32_t id, uint32_t ctx, bool sent) {
    const uint32_t b = BucketOf(id, ctx);
    // The chain runs oldest first: the last match is the newest.
    uint32_t found = 0;
    uint32_t found_prev = 0;
    for (uint32_t s = table.first[b], prev = 0; s != 0; prev = s, s = table.entries[s - 1].next) {
        const InFlightEntry &e = table.entries[s - 1];
        if (e.id == id && e.ctx == ctx && e.live == kSending) {
            found = s;
            found_prev = prev;
        }
    }
    if (found == 0) return false;
    if (sent) {
        table.entries[found - 1].live = kLive;
        return true;
    }
    Retire(table, b, found - 1, found_prev);
    // Answered entries at the new end go too, so the ring does not keep them.
    while (table.count > 0 && table.entries[At(table, table.count - 1)].live == 0)
        --table.count;
    TrimHead(table);
    return true;
}

} // namespace

bool InFlight_SendDone(InFlightTable &table, uint32_t id, uint32_t ctx, bool sent) {
    HdlLockGuard guard(&table.lock);
    return SendDoneLocked(table, id, ctx, sent);
}

bool InFlight_AnswerMatch(InFlightTable &table, uint32_t id, uint32_t ctx) {
    HdlLockGuard guard(&table.lock);
    const uint32_t b = BucketOf(id, ctx);
    uint32_t prev = 0;
    for (uint32_t s = table.first[b]; s != 0; prev = s, s = table.entries[s - 1].next) {
        const InFlightEntry &e = table.entries[s - 1];
        if (e.id == id && e.ctx == ctx) {
            // An answer ahead of its sender's InFlight_SendDone: the ticket
            // no longer names the entry.
            if (e.live == kSending) ++table.moves;
            Retire(table, b, s - 1, prev);
            TrimHead(table);
            return true;
        }
    }
    return false;
}

uint32_t InFlight_TakeExpired(InFlightTable &table, uint32_t now, InFlightEntry *out, bool *more) {
    *more = false;
    if (Live(table) == 0) return 0;
    HdlLockGuard guard(&table.lock);
    uint32_t n = 0;
    for (uint32_t k = 0; k < table.count; ++k) {
        const uint32_t slot = At(table, k);
        const InFlightEntry &e = table.entries[slot];
        if (e.live == 0 || e.due == 0) continue;
        // On the wrapping tick: passed when now - due is not negative.
        if (e.live != kLive || static_cast<int32_t>(now - e.due) < 0) {
            *more = true;
            continue;
        }
        out[n++] = e;
        const uint32_t b = BucketOf(e);
        uint32_t prev = 0;
        for (uint32_t s = table.first[b]; s != slot + 1; s = table.entries[s - 1].next)
            prev = s;
        Retire(table, b, slot, prev);
    }
    TrimHead(table);
    return n;
}

uint32_t InFlight_TakeAll(InFlightTable &table, InFlightEntry *out) {
    HdlLockGuard guard(&table.lock);
    uint32_t n = 0;
    uint32_t kept = 0;
    // The entries that stay wait at the far end of out meanwhile (n + kept
    // never passes the table's size).
    for (uint32_t k = 0; k < table.count; ++k) {
        const InFlightEntry &e = table.entries[At(table, k)];
        if (e.live == kLive)
            out[n++] = e;
        else if (e.live == kSending)
            out[kInFlightMax - 1 - kept++] = e;
    }
    for (uint32_t k = 0; k < kept; ++k)
        table.entries[k] = out[kInFlightMax - 1 - k];
    table.head = 0;
    table.count = kept;
    ++table.moves;
    SetLive(table, kept);
    table.full = false;
    ClearBuckets(table);
    for (uint32_t k = 0; k < kept; ++k)
        Link(table, k);
    return n;
}

} // namespace kbt
