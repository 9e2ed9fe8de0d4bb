// The module's Bluetooth device address file, "/tmp/KRBT_BD_ADDR.INI", which
// the service reads before it brings the radio up.
#ifndef KBT_BDADDRFILE_H
#define KBT_BDADDRFILE_H

#include <cstdint>

namespace kbt {

#define KBT_BD_ADDR_PATH "/tmp/KRBT_BD_ADDR.INI"

// Writes the line "0A:5C:21:XX:XX:XX" and a line feed (18 bytes), the three
// pairs from bits 16-23, 8-15 and 0-7 of addr in upper-case hexadecimal, as
// the whole new content of path, then writes all file-system buffers out.
//
// The bytes go into a new file of a random name beside path (created
// exclusively, never through a link, never blocking on a FIFO), mode 0644
// whatever the umask, synced, and renamed over path. The rename replaces
// whatever stands at path (a link, a FIFO, another user's file) itself and
// never touches what it points to. Every failure is recorded; the temporary
// file is then removed and path is left as it was. Never blocks.
// Returns true when path holds the new line.
bool BdAddrFile_Write(uint32_t addr, const char *path = KBT_BD_ADDR_PATH);

} // namespace kbt

#endif // KBT_BDADDRFILE_H
