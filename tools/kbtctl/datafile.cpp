/*
 * Opens the path once and makes the type and size checks on the open descriptor, so the file
 * checked is the file read. After the open, failures only clear a flag, which brings each outcome
 * to the one close; a false return leaves the data empty and the reason set.
 */
#include "datafile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kbtctl {

bool ReadDataFile(const std::string &path, size_t max, std::string *data, std::string *why) {
    data->clear();
    if (path.empty()) {
        *why = "no file name after @";
        return false;
    }
    // c_str() would end at the zero byte and open a shorter name than the one given.
    if (path.find('\0') != std::string::npos) {
        *why = "a file name holds no zero byte";
        return false;
    }
    // Non-blocking, so that opening a FIFO never waits for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        ok = false;
        *why = "is a directory, not a file";
    } else if (!S_ISREG(st.st_mode)) {
        ok = false;
        *why = "is not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > max) {
        ok = false;
        *why = "is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(max) +
               " allowed";
    }
    if (ok) {
        data->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        // read may return less than asked: 6 of 10 bytes, then 4 more from offset 6. An empty file
        // skips the loop and succeeds.
        while (done < data->size()) {
            const ssize_t n = read(fd, &(*data)[done], data->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                *why = std::strerror(errno);
                break;
            }
            if (n == 0) break; // the file shrank meanwhile: what was there
            done += static_cast<size_t>(n);
        }
        // Drops the zero bytes that resize put after the last byte read.
        data->resize(done);
    }
    close(fd);
    if (!ok) data->clear();
    return ok;
}

} // namespace kbtctl
