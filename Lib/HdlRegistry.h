// The registry of live handles and the 32-bit words that stand for them in
// messages. On a 32-bit target the word is the handle's address; on a wider
// host it is a slot number with a generation count. Either way a word leads
// back to a handle only while that handle is registered, so a word from the
// service that names no live handle never becomes a pointer.
#ifndef KBT_HDLREGISTRY_H
#define KBT_HDLREGISTRY_H

#include <cstdint>

struct BtLibHdl;

namespace kbt {

// The most handles that can be live at once in one process.
constexpr unsigned kMaxHandles = 1024;

// Registers hdl and returns its word (never 0), or 0 when the registry is full.
uint32_t HdlRegistry_Add(BtLibHdl *hdl);
// Unregisters the handle that word names; its word never names a handle again
// (on a 32-bit target, until the address is reused by a new handle, which
// HdlHoldBack.h puts off).
void HdlRegistry_Remove(uint32_t word);
// The live handle that word names, or nullptr. The pointer is never
// dereferenced by the lookup itself.
BtLibHdl *HdlRegistry_Find(uint32_t word);
// Makes the words of handles created from now on their addresses (on a
// wider host the address's halves folded into 32 bits), as on the 32-bit
// target, so that a test on a wider host meets the same words; with no live
// handle only.
void HdlRegistry_UseAddressWords(bool on);

} // namespace kbt

#endif // KBT_HDLREGISTRY_H
