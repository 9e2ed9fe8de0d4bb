// Writing a whole buffer to a descriptor (WriteAll.h).
#include "WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace kbt {

bool WriteAll(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A return of 0 sets no errno, and retrying it could loop forever, so it ends here with an
        // error.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        // If 4 of 10 bytes went out, the next pass writes 6 from offset 4.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace kbt
