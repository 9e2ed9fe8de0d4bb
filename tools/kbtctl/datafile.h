// The bytes of a file named on the command line (@FILE): a regular file of
// at most a given size, read whole; anything else is refused with a reason.
#ifndef KBTCTL_DATAFILE_H
#define KBTCTL_DATAFILE_H

#include <cstddef>
#include <string>

namespace kbtctl {

// Reads path into *data. False with *why ("is a directory", "larger than
// N bytes", the error text) when it is not a readable regular file of at
// most max bytes. Never waits on a FIFO or a device.
bool ReadDataFile(const std::string &path, size_t max, std::string *data, std::string *why);

} // namespace kbtctl

#endif // KBTCTL_DATAFILE_H
