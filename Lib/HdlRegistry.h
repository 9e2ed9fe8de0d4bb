// The registry of live handles and the 32-bit words that stand for them in
// messages. On a 32-bit target the word is the handle's address; on a wider
// host it is a slot number with a generation count. Either way a word leads
// back to a handle only while that handle is registered, so a word from the
// service that names no live handle never becomes a pointer.
#ifndef KBT_HDLREGISTRY_H
#define KBT_HDLREGISTRY_H

#include <atomic>
#include <cstdint>

struct BtLibHdl;

namespace kbt {

// The most handles that can be live at once in one process.
constexpr unsigned kMaxHandles = 1024;

namespace registry {
// One slot per live handle. A slot's word is published together with its
// pointer; lookups only compare, so a handle that is being deleted on another
// thread is never read through the registry. Here for the inline lookup
// only: HdlRegistry.cpp alone writes them.
struct Slot {
    std::atomic<BtLibHdl *> hdl{nullptr};
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> generation{0};
};
extern Slot slots[kMaxHandles];
// One past the highest slot ever used, so lookups on the 32-bit target scan
// only the part of the table that has been in use.
extern std::atomic<unsigned> high;
// The words are addresses (HdlRegistry_UseAddressWords).
extern std::atomic<bool> word_is_address;
} // namespace registry

// Registers hdl and returns its word (never 0), or 0 when the registry is full.
uint32_t HdlRegistry_Add(BtLibHdl *hdl);
// Unregisters the handle that word names; its word never names a handle again
// (on a 32-bit target, until the address is reused by a new handle, which
// HdlHoldBack.h puts off).
void HdlRegistry_Remove(uint32_t word);
// The live handle that word names, or nullptr. The pointer is never
// dereferenced by the lookup itself. Inline: the dispatcher asks for every
// message.
inline BtLibHdl *HdlRegistry_Find(uint32_t word) {
    if (word == 0) return nullptr;
    if (!registry::word_is_address.load(std::memory_order_relaxed)) {
        // The slot is named by the word itself: one look, no scan.
        registry::Slot &slot = registry::slots[word & (kMaxHandles - 1u)];
        BtLibHdl *hdl = slot.hdl.load(std::memory_order_acquire);
        if (hdl == nullptr || slot.word.load(std::memory_order_acquire) != word) return nullptr;
        return hdl;
    }
    const unsigned high = registry::high.load(std::memory_order_acquire);
    for (unsigned i = 0; i < high; ++i) {
        if (registry::slots[i].word.load(std::memory_order_acquire) == word)
            return registry::slots[i].hdl.load(std::memory_order_acquire);
    }
    return nullptr;
}
// Makes the words of handles created from now on their addresses (on a
// wider host the address's halves folded into 32 bits), as on the 32-bit
// target, so that a test on a wider host meets the same words; with no live
// handle only.
void HdlRegistry_UseAddressWords(bool on);

} // namespace kbt

#endif // KBT_HDLREGISTRY_H
