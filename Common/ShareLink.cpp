// The link of a file push: its absolute target, and its creation beside the
// old entry followed by a rename over it.
#include "ShareLink.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"
#include "ShareDir.h"
#include "TempName.h"

namespace kbt {
namespace {

constexpr int kCreateTries = 8;

// Makes a link to target under a new random name in the directory of
// link_path (the part up to its last "/", or the working directory). A
// directory found missing is made again once when remake_dir names it.
bool MakeTempLink(const char *link_path, const char *target, char (&temp)[kLinkTargetBuf],
                  const char *remake_dir) {
    const char *slash = std::strrchr(link_path, '/');
    const size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - link_path) + 1 : 0;
    for (int i = 0; i < kCreateTries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, ".kbt-link-%016llx",
                      static_cast<unsigned long long>(TempName_Bits()));
        if (!ShareDir_Compose(temp, sizeof temp, link_path, dir_len, name).whole) {
            errno = ENAMETOOLONG;
            return false;
        }
        // symlink never follows or replaces what stands at its path.
        if (::symlink(target, temp) == 0) return true;
        if (errno == ENOENT && remake_dir != nullptr) {
            const char *dir = remake_dir;
            remake_dir = nullptr;
            if (kbt_RemakeFTPLocalDir(dir) != 0) continue;
            errno = ENOENT;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

} // namespace

bool ShareLink_Target(const char *path, char *out, size_t size) {
    if (out == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }
    out[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    if (path[0] == '/') {
        const size_t len = std::strlen(path);
        if (len >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(out, path, len + 1);
        return true;
    }
    // getcwd gives the directory without following links again, so the
    // result names the same file as the relative path does from here.
    if (::getcwd(out, size) == nullptr) {
        const int err = errno;
        out[0] = '\0';
        errno = err == ERANGE ? ENAMETOOLONG : err;
        return false;
    }
    while (path[0] == '.' && path[1] == '/') {
        path += 2;
        while (path[0] == '/')
            ++path;
    }
    size_t dir_len = std::strlen(out);
    const bool root = dir_len == 1 && out[0] == '/';
    const size_t rest = std::strlen(path);
    // A path that was only "./" names the working directory itself.
    const size_t total = dir_len + (root ? 0 : 1) + rest;
    if (total >= size) {
        out[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    if (!root) out[dir_len++] = '/';
    std::memcpy(out + dir_len, path, rest + 1);
    return true;
}

ShareLinkResult ShareLink_Put(const char *link_path, const char *local_path,
                              const char *remake_dir) {
    char target[kLinkTargetBuf];
    if (!ShareLink_Target(local_path, target, sizeof target)) {
        const int err = errno;
        KBT_LOGE("LocalPathName Resolve Error,LocalPathName=%s,Err=%d-%s", local_path, err,
                 std::strerror(err));
        return ShareLinkResult::Unresolved;
    }
    char temp[kLinkTargetBuf];
    if (!MakeTempLink(link_path, target, temp, remake_dir)) {
        const int err = errno;
        KBT_LOGE("SoftLink Error,File=%s,Err=%d-%s", link_path, err, std::strerror(err));
        return ShareLinkResult::Failed;
    }

    struct stat st;
    if (::stat(temp, &st) != 0) {
        ::unlink(temp);
        return ShareLinkResult::TargetMissing;
    }
    std::memset(&st, 0, sizeof st);
    if (::lstat(link_path, &st) == 0 && !S_ISLNK(st.st_mode)) {
        ::unlink(temp);
        return ShareLinkResult::EntryKept;
    }
    if (::rename(temp, link_path) != 0) {
        const int err = errno;
        ::unlink(temp);
        KBT_LOGE("SoftLink Error,File=%s,Err=%d-%s", link_path, err, std::strerror(err));
        return ShareLinkResult::Failed;
    }
    return ShareLinkResult::Made;
}

} // namespace kbt
