// Writing a whole buffer to a descriptor: the address file and the capture
// file both need every byte written or a clear failure.
#ifndef KBT_WRITEALL_H
#define KBT_WRITEALL_H

#include <cstddef>

namespace kbt {

// Writes len bytes of data to fd, again after EINTR and after a short
// write. False with errno set on failure; a write that takes no byte at all
// fails with ENOSPC.
bool WriteAll(int fd, const void *data, size_t len);

} // namespace kbt

#endif // KBT_WRITEALL_H
