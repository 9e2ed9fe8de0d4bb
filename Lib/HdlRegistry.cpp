#include "HdlRegistry.h"

#include <atomic>
#include <cstdint>

namespace kbt {

namespace registry {
Slot slots[kMaxHandles];
std::atomic<unsigned> high{0};
// The word is the address on a 32-bit target; a test on a wider host can
// ask for the same (HdlRegistry_UseAddressWords).
std::atomic<bool> word_is_address{sizeof(void *) == sizeof(uint32_t)};
} // namespace registry

namespace {

using registry::slots;
constexpr unsigned kIndexBits = 10;
static_assert((1u << kIndexBits) == kMaxHandles, "slot index fits its bits");

uint32_t MakeWord(BtLibHdl *hdl, unsigned index, uint32_t generation) {
    if (registry::word_is_address.load(std::memory_order_relaxed)) {
        // The address itself on a 32-bit target; on a wider host (a test)
        // its two halves folded, so that a heap whose addresses end in 32
        // zero bits still gives nonzero words, one per block.
        const uint64_t address = reinterpret_cast<uintptr_t>(hdl);
        return static_cast<uint32_t>(address ^ (address >> 32));
    }
    // Generation (never 0) in the high bits, slot index in the low bits:
    // never 0, and a word of a deleted handle does not match the slot's
    // next handle.
    return (generation << kIndexBits) | index;
}

} // namespace

void HdlRegistry_UseAddressWords(bool on) { registry::word_is_address.store(on); }

uint32_t HdlRegistry_Add(BtLibHdl *hdl) {
    if (hdl == nullptr) return 0;
    for (unsigned i = 0; i < kMaxHandles; ++i) {
        BtLibHdl *expected = nullptr;
        if (!slots[i].hdl.compare_exchange_strong(expected, hdl, std::memory_order_acq_rel))
            continue;
        uint32_t generation = slots[i].generation.fetch_add(1, std::memory_order_relaxed) + 1;
        generation &= (1u << (32 - kIndexBits)) - 1u;
        if (generation == 0) generation = 1;
        uint32_t word = MakeWord(hdl, i, generation);
        slots[i].word.store(word, std::memory_order_release);
        unsigned high = registry::high.load(std::memory_order_relaxed);
        while (high < i + 1 &&
               !registry::high.compare_exchange_weak(high, i + 1, std::memory_order_acq_rel)) {
        }
        return word;
    }
    return 0;
}

void HdlRegistry_Remove(uint32_t word) {
    if (word == 0) return;
    unsigned high = registry::high.load(std::memory_order_acquire);
    for (unsigned i = 0; i < high; ++i) {
        if (slots[i].word.load(std::memory_order_acquire) != word) continue;
        slots[i].word.store(0, std::memory_order_release);
        slots[i].hdl.store(nullptr, std::memory_order_release);
        return;
    }
}

} // namespace kbt
