// The Bluetooth device address file: a private temporary file beside the
// fixed name, written, synced and renamed over it.
#include "BdAddrFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"
#include "TempName.h"
#include "WriteAll.h"

namespace kbt {
namespace {

// The line is 17 characters and a line feed: what "echo" prints for it.
constexpr size_t kLineLen = 18;
// Room for the fixed name, "." and 16 hexadecimal digits.
constexpr size_t kPathBuf = 256;
constexpr int kCreateTries = 8;

// Creates a new file of a random name beside path. Exclusive creation fails
// on anything that stands there, a link included, and never opens a FIFO.
int CreateTemp(const char *path, char (&temp)[kPathBuf]) {
    for (int i = 0; i < kCreateTries; ++i) {
        const int n = std::snprintf(temp, sizeof temp, "%s.%016llx", path,
                                    static_cast<unsigned long long>(TempName_Bits()));
        if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd =
            ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

void RecordFailure(const char *op, const char *file) {
    const int err = errno;
    KBT_LOGE("Write BdAddr Error,Op=%s,Err=%d-%s,File=%s", op, err, std::strerror(err), file);
}

// The file itself, without the final sync of all buffers.
bool WriteAndRename(uint32_t addr, const char *path) {
    char line[kLineLen + 1];
    std::snprintf(line, sizeof line, "0A:5C:21:%02X:%02X:%02X\n",
                  static_cast<unsigned>((addr >> 16) & 0xFFu),
                  static_cast<unsigned>((addr >> 8) & 0xFFu), static_cast<unsigned>(addr & 0xFFu));

    char temp[kPathBuf];
    const int fd = CreateTemp(path, temp);
    if (fd < 0) {
        RecordFailure("open", temp);
        return false;
    }
    const char *failed = nullptr;
    // The mode is set on the open file, so the umask has no say in it.
    if (::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0)
        failed = "fchmod";
    else if (!WriteAll(fd, line, kLineLen))
        failed = "write";
    else if (::fsync(fd) != 0)
        failed = "fsync";
    if (failed != nullptr) {
        RecordFailure(failed, temp);
        ::close(fd);
        ::unlink(temp);
        return false;
    }
    if (::close(fd) != 0) {
        RecordFailure("close", temp);
        ::unlink(temp);
        return false;
    }
    if (::rename(temp, path) != 0) {
        RecordFailure("rename", path);
        ::unlink(temp);
        return false;
    }
    return true;
}

} // namespace

bool BdAddrFile_Write(uint32_t addr, const char *path) {
    const bool written = WriteAndRename(addr, path);
    // The service may read the file at once after the open request: all
    // buffers go out, also when the write failed.
    ::sync();
    return written;
}

} // namespace kbt
