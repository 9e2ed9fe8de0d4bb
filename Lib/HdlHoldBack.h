// The blocks of deleted handles, held back before they go back to the
// allocator. On the 32-bit target a handle's word is its address, and the
// allocator would hand a freed block straight to the next creation: the new
// handle would then take a word that a service may still hold for the old
// one, and a late answer to the old handle would reach the new one. A
// deleted handle's block is freed only after kHoldBackCreations more
// handles were created (at most kHoldBackMax blocks wait; beyond that the
// oldest goes first), and the last kHoldBackMax deleted words are kept, so
// that the dispatcher can drop a message that carries one of them.
#ifndef KBT_HDLHOLDBACK_H
#define KBT_HDLHOLDBACK_H

#include <cstdint>

struct BtLibHdl;

namespace kbt {

constexpr unsigned kHoldBackCreations = 16;
constexpr unsigned kHoldBackMax = 64;

// Takes the block of a deleted handle (word: its word, 0 when it never had
// one) instead of freeing it.
void HdlHoldBack_Free(BtLibHdl *hdl, uint32_t word);
// Counts a creation, after its block was allocated, and frees the blocks
// that have waited for kHoldBackCreations creations.
void HdlHoldBack_Created();
// Whether word is one of the last kHoldBackMax words of deleted handles.
// The registry is asked first: a word that names a live handle is that
// handle's.
bool HdlHoldBack_WasDeleted(uint32_t word);

} // namespace kbt

#endif // KBT_HDLHOLDBACK_H
