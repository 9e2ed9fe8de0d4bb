#include "HdlHoldBack.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace kbt {
namespace {

struct Held {
    BtLibHdl *block;  // nullptr once freed
    uint32_t word;    // kept after the block went
    uint64_t created; // creations counted when it was deleted
};

// A ring in the order of deletion; next is the slot the next deletion
// takes, so the slot it overwrites holds the oldest.
std::mutex g_mu;
Held g_held[kHoldBackMax];
unsigned g_next = 0;
uint64_t g_creations = 0;

// The blocks still held back go when the library is unloaded (dlclose) or
// the process ends, so a library loaded and closed again leaves nothing.
struct FreeAtUnload {
    FreeAtUnload() = default;
    FreeAtUnload(const FreeAtUnload &) = delete;
    FreeAtUnload &operator=(const FreeAtUnload &) = delete;
    ~FreeAtUnload() {
        std::lock_guard<std::mutex> lock(g_mu);
        for (Held &h : g_held) {
            std::free(h.block);
            h.block = nullptr;
        }
    }
} g_free_at_unload;

} // namespace

void HdlHoldBack_Free(BtLibHdl *hdl, uint32_t word) {
    BtLibHdl *oldest = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        Held &slot = g_held[g_next];
        oldest = slot.block;
        slot = {hdl, word, g_creations};
        g_next = (g_next + 1) % kHoldBackMax;
    }
    std::free(oldest);
}

void HdlHoldBack_Created() {
    BtLibHdl *done[kHoldBackMax];
    unsigned n = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ++g_creations;
        for (Held &h : g_held) {
            if (h.block != nullptr && g_creations - h.created >= kHoldBackCreations) {
                done[n++] = h.block;
                h.block = nullptr;
            }
        }
    }
    for (unsigned i = 0; i < n; ++i)
        std::free(done[i]);
}

bool HdlHoldBack_WasDeleted(uint32_t word) {
    if (word == 0) return false;
    std::lock_guard<std::mutex> lock(g_mu);
    return std::any_of(std::begin(g_held), std::end(g_held),
                       [word](const Held &h) { return h.word == word; });
}

} // namespace kbt
