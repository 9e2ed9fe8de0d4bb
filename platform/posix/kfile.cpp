// File utility service over plain POSIX calls. Nothing here keeps state or
// logs: results and errno tell the caller what happened.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kfile.h"

namespace {

// Largest amount handed to one read() or write(): keeps the count far below
// SSIZE_MAX also on 32-bit targets.
constexpr size_t kIoChunk = 1u << 30;

void CloseKeepErrno(int fd) {
    int err = errno;
    close(fd);
    errno = err;
}

bool WriteAll(int fd, const unsigned char *p, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, p, len < kIoChunk ? len : kIoChunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Copies the part [begin, begin + len) of a path into buf; refuses, leaving
// buf untouched, when it does not fit with its terminating zero.
int CopyPart(const char *begin, size_t len, char *buf, uint32_t size) {
    if (!buf || len >= size) {
        errno = buf ? ENAMETOOLONG : EINVAL;
        return 0;
    }
    memcpy(buf, begin, len);
    buf[len] = '\0';
    return 1;
}

} // namespace

extern "C" {

KRP_API int kfile_Read(const char *path, void *buf, uint32_t size) {
    if (!path || (!buf && size > 0)) {
        errno = EINVAL;
        return 0;
    }
    int fd;
    // Opened without blocking and read only when it is a regular file: a
    // FIFO or a device planted at the path must not hang the caller (the
    // library reads TL.INI while it holds a handle's lock).
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        CloseKeepErrno(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return 0;
    }
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t left = size;
    while (left > 0) {
        ssize_t r = read(fd, p, left < kIoChunk ? left : kIoChunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            CloseKeepErrno(fd);
            return 0;
        }
        if (r == 0) break; // end of file
        p += r;
        left -= static_cast<size_t>(r);
    }
    close(fd);
    return 1;
}

KRP_API int kfile_Write(const char *path, const void *data, uint32_t len, uint32_t r1, uint32_t r2,
                        uint32_t r3, uint32_t r4, uint32_t mode_new) {
    // Only the "new file" mode exists; anything else is refused rather than
    // guessed at.
    if (!path || (!data && len > 0) || r1 || r2 || r3 || r4 || mode_new != 1) {
        errno = EINVAL;
        return 0;
    }
    // O_EXCL fails on any existing entry, a dangling symbolic link included,
    // and O_NOFOLLOW makes sure no link is followed, so the data only ever
    // lands in a file this call created.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    bool ok = WriteAll(fd, static_cast<const unsigned char *>(data), len);
    int err = errno;
    // close() may report a deferred write error (full disk on some file
    // systems); that is a failed write too.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // The file is ours (O_EXCL): remove the partial copy.
        unlink(path);
        errno = err;
        return 0;
    }
    return 1;
}

KRP_API int kfile_IsExist(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

KRP_API int kfile_Remove(const char *path, uint32_t flags) {
    if (!path || flags != 1) {
        errno = EINVAL;
        return 0;
    }
    // unlink() removes a symbolic link itself, and on Linux refuses a
    // directory with EISDIR, so no directory is ever removed.
    return unlink(path) == 0;
}

KRP_API int kfile_Rename(const char *old_path, const char *new_path) {
    if (!old_path || !new_path) {
        errno = EINVAL;
        return 0;
    }
    return rename(old_path, new_path) == 0;
}

KRP_API int kfile_GetDirName(const char *path, char *buf, uint32_t size) {
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    const char *slash = strrchr(path, '/');
    if (!slash) {
        errno = ENOENT;
        return 0;
    }
    if (slash == path) return CopyPart("/", 1, buf, size);
    return CopyPart(path, static_cast<size_t>(slash - path), buf, size);
}

KRP_API int kfile_GetFileName(const char *path, char *buf, uint32_t size) {
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = EINVAL;
        return 0;
    }
    return CopyPart(name, strlen(name), buf, size);
}

KRP_API int kfile_CreateMultiLevelDir(const char *dir) {
    if (!dir || dir[0] == '\0') {
        errno = EINVAL;
        return 0;
    }
    char path[PATH_MAX];
    const size_t len = strlen(dir);
    if (len >= sizeof path) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(path, dir, len + 1);
    // Create each prefix that ends before a "/", then the whole path; an
    // existing component is fine, and the final test decides the result.
    for (size_t i = 1; i <= len; ++i) {
        if (path[i] != '/' && path[i] != '\0') continue;
        if (path[i - 1] == '/') continue; // repeated "/"
        const char saved = path[i];
        path[i] = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            // A parent that cannot be made is reported by the test below
            // with the errno of this failure, unless the directory exists
            // anyway.
            int err = errno;
            path[i] = saved;
            struct stat st;
            if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
            errno = err;
            return 0;
        }
        path[i] = saved;
    }
    struct stat st;
    if (stat(dir, &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return 0;
    }
    return 1;
}

} // extern "C"
