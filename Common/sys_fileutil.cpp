// Utilities for the entries that file transfer leaves in the share
// directory, and the millisecond clock. A directory is a plain prefix of the
// name that follows it, so it is given with its final "/".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "ShareDir.h"
#include "kfile.h"
#include "sys.h"

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"

namespace {

// Longest path that kbt_Rename composes (its buffers are 128 bytes, bound 127).
constexpr size_t kRenamePathMax = 126;
// kbt_Remove composes directory and name in a buffer of this size.
constexpr size_t kRemovePathBuf = 1024;
// kbt_RemoveSoftLink composes directory and name in a buffer of this size.
constexpr size_t kLinkPathBuf = 256;

// The one composer of the share directory's paths (ShareDir.h): the length
// of the whole composed text, which is more than size - 1 when it was cut.
size_t ComposePath(char *out, size_t size, const char *dir, const char *name) {
    return kbt::ShareDir_Compose(out, size, dir, name).len;
}

} // namespace

int kbt_Rename(const char *old_name, const char *old_dir, const char *new_name,
               const char *new_dir) {
    if (old_name == nullptr || new_name == nullptr || new_dir == nullptr) return 0;

    char old_path[kRenamePathMax + 2];
    char new_path[kRenamePathMax + 2];
    const size_t old_len = ComposePath(old_path, sizeof old_path, old_dir, old_name);
    const size_t new_len = ComposePath(new_path, sizeof new_path, new_dir, new_name);
    if (old_len > kRenamePathMax || new_len > kRenamePathMax) {
        // A cut path would name some other file; the rename is refused and
        // the record shows the paths as the caller composed them.
        char old_full[kRemovePathBuf];
        char new_full[kRemovePathBuf];
        ComposePath(old_full, sizeof old_full, old_dir, old_name);
        ComposePath(new_full, sizeof new_full, new_dir, new_name);
        KBT_LOGE("Rename %s->%s failed", old_full, new_full);
        return 0;
    }
    if (kfile_Rename(old_path, new_path) != 0) return 1;
    KBT_LOGE("Rename %s->%s failed", old_path, new_path);
    return 0;
}

int kbt_Remove(const char *dir, const char *name) {
    if (name == nullptr) return 0;
    if (dir == nullptr || dir[0] == '\0') {
        // Without a directory the name is removed as given, and the caller
        // learns nothing about the outcome.
        (void)unlink(name);
        return 1;
    }
    if (std::strlen(dir) + std::strlen(name) >= kRemovePathBuf) return 0;
    char path[kRemovePathBuf];
    ComposePath(path, sizeof path, dir, name);
    return kfile_Remove(path, 1);
}

int kbt_RemoveSoftLink(const char *dir, const char *name) {
    if (name == nullptr) return 2;
    char path[kLinkPathBuf];
    if (ComposePath(path, sizeof path, dir, name) > kLinkPathBuf - 1) return 2;

    // The entry itself is examined, not what it points to, so a link whose
    // target is gone is still found. A path that cannot be examined keeps
    // the zero mode and counts as no link.
    struct stat st;
    std::memset(&st, 0, sizeof st);
    (void)lstat(path, &st);
    if ((st.st_mode & S_IFMT) != S_IFLNK) return 2;
    return kbt_Remove(dir, name) != 0 ? 0 : 1;
}

uint32_t kbt_GetTickMs(void) {
    struct timespec ts;
    std::memset(&ts, 0, sizeof ts);
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    // 32-bit arithmetic on purpose: the count wraps with the low 32 bits.
    return static_cast<uint32_t>(ts.tv_sec) * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000);
}
