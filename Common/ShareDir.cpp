// The share directory (ShareDir.h): looked up in "TL.INI" (local_share_path)
// and kept for the life of the process once a value was found, made once per
// process and again when a push finds it gone, warned about once when others
// can change it, the one composer of its paths, and the staging of a push's
// file or link, serialised across handles.
#include "ShareDir.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "TlIni.h"
#include "kfile.h"

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"

namespace {

constexpr size_t kFtpLocalPathSize = 256;

// The cache. Its text is written exactly once, between the moves of
// FtpLocalPathState from kFilling to kReady, and only read afterwards.
char FtpLocalPath[kFtpLocalPathSize];

// kEmpty: nothing found yet, every lookup reads the file; kFilling: one
// thread copies its value in; kReady: the text is complete and never changes.
enum : int { kEmpty = 0, kFilling = 1, kReady = 2 };
std::atomic<int> FtpLocalPathState{kEmpty};

// Handed out while the cache is not ready. The cache's own array may be
// written by another thread's first fill at that moment, so a caller that
// found nothing must not be given it to read.
const char kNoDir[] = "";

// Publishes a value found by this thread. When several threads find the
// file's value at once, one of them copies it in and the others wait for
// the copy, which is a memcpy of at most 256 bytes, to be published.
const char *PublishFtpLocalPath(const char *value) {
    int state = kEmpty;
    if (FtpLocalPathState.compare_exchange_strong(state, kFilling, std::memory_order_acquire)) {
        std::memcpy(FtpLocalPath, value, kFtpLocalPathSize);
        FtpLocalPath[kFtpLocalPathSize - 1] = '\0';
        FtpLocalPathState.store(kReady, std::memory_order_release);
        return FtpLocalPath;
    }
    while (FtpLocalPathState.load(std::memory_order_acquire) != kReady)
        std::this_thread::yield();
    return FtpLocalPath;
}

// Whether the cached share directory has been made or found by this process.
// Only the cached text counts: an empty or refused value never sets it.
std::atomic<bool> FtpLocalDirMade{false};

bool IsCachedDir(const char *dir) {
    return dir == FtpLocalPath && FtpLocalPathState.load(std::memory_order_acquire) == kReady;
}

// The exposed-directory warning has been written.
std::atomic<bool> Warned{false};

// Serialises the staging of entries in the share directory across handles.
// HdlLock orders the pushes of one handle only; two handles that stage the
// same name would otherwise interleave remove, write and link, so that one
// push fails on the other's fresh entry or, for a link, silently sends the
// other's file. Taken after HdlLock and released before the send, it is
// never held while a handle lock is being acquired.
std::mutex StagingMutex;

} // namespace

const char *kbt_GetFTPLocalDir(void) {
    if (FtpLocalPathState.load(std::memory_order_acquire) == kReady) return FtpLocalPath;

    char text[KBT_TLINI_BUF];
    if (!kbt::TlIni_Read(text)) {
        int err = errno;
        KBT_LOGE("Read TL.INI Error,Err=%d-%s,File=%s", err, std::strerror(err), "TL.INI");
        KBT_ASSERT(0);
    }

    // The value is looked up into a buffer of this call's own and copied into
    // the cache only when it is whole and not empty.
    char value[kFtpLocalPathSize] = {};
    switch (kbt::TlIni_Value(text, "local_share_path=", value, sizeof value)) {
    case kbt::TlIniValue::NotFound:
        KBT_LOGE("No FtpLocalPath");
        KBT_ASSERT(0);
        return kNoDir;
    case kbt::TlIniValue::TooLong:
        // A cut directory would stage files in a place the service does not
        // look, so the value is refused and the next lookup tries again.
        KBT_LOGE("FtpLocalPath Too Long,Max=%d", static_cast<int>(kFtpLocalPathSize - 1));
        KBT_ASSERT(0);
        return kNoDir;
    case kbt::TlIniValue::Found: break;
    }

    if (value[0] == '\0') {
        KBT_LOGI("local_share_path=%s", value);
        return kNoDir;
    }
    const char *dir = PublishFtpLocalPath(value);
    KBT_LOGI("local_share_path=%s", dir);
    return dir;
}

void kbt_EnsureFTPLocalDir(const char *dir) {
    if (FtpLocalDirMade.load(std::memory_order_acquire) && IsCachedDir(dir)) return;
    (void)kbt_RemakeFTPLocalDir(dir);
}

int kbt_RemakeFTPLocalDir(const char *dir) {
    // A failure is left to the push's own write, which reports it.
    const int made = kfile_CreateMultiLevelDir(dir);
    if (made && IsCachedDir(dir)) FtpLocalDirMade.store(true, std::memory_order_release);
    return made;
}

namespace kbt {

bool ShareDir_Exposed(const struct stat &st, uid_t euid) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return st.st_uid != 0 && st.st_uid != euid;
}

// Staged files and links stay in the directory until the service has read
// them, so whoever may change the directory may change what is pushed.
void ShareDir_WarnIfExposed(const char *dir) {
    if (dir == nullptr || dir[0] == '\0' || Warned.load(std::memory_order_relaxed)) return;
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::stat(dir, &st) != 0 || !ShareDir_Exposed(st, ::geteuid())) return;
    if (Warned.exchange(true, std::memory_order_relaxed)) return;
    KBT_LOGW("Share Dir Exposed,Dir=%s,Uid=%d,Mode=%o", dir, static_cast<int>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777));
}

ComposedPath ShareDir_Compose(char *out, size_t size, const char *dir, const char *name) {
    return ShareDir_Compose(out, size, dir, dir != nullptr ? std::strlen(dir) : 0, name);
}

ComposedPath ShareDir_Compose(char *out, size_t size, const char *dir, size_t dir_len,
                              const char *name) {
    const size_t name_len = name != nullptr ? std::strlen(name) : 0;
    const size_t room = size > 0 ? size - 1 : 0;
    if (size > 0) std::memset(out, 0, size);
    const size_t dir_part = dir_len < room ? dir_len : room;
    if (dir_part > 0) std::memcpy(out, dir, dir_part);
    const size_t name_room = room - dir_part;
    const size_t name_part = name_len < name_room ? name_len : name_room;
    if (name_part > 0) std::memcpy(out + dir_part, name, name_part);
    return {dir_len + name_len, dir_len + name_len <= room};
}

const char *ShareDir_ForPush(void) {
    const char *dir = kbt_GetFTPLocalDir();
    kbt_EnsureFTPLocalDir(dir);
    ShareDir_WarnIfExposed(dir);
    return dir;
}

bool ShareDir_StageData(const char *dir, const char *path, const void *data, uint32_t size) {
    std::lock_guard<std::mutex> staging(StagingMutex);
    // kfile_Write makes a new file only and never writes through a link, so
    // whatever stands at the path (a dangling link included) goes first when
    // the write finds it, and a share directory found missing is made again.
    int staged = kfile_Write(path, data, size, 0, 0, 0, 0, 1);
    if (staged == 0 && errno == EEXIST) {
        if (kfile_Remove(path, 1) != 0)
            staged = kfile_Write(path, data, size, 0, 0, 0, 0, 1);
        else
            errno = EEXIST;
    }
    if (staged == 0 && errno == ENOENT && kbt_RemakeFTPLocalDir(dir) != 0)
        staged = kfile_Write(path, data, size, 0, 0, 0, 0, 1);
    return staged != 0;
}

bool ShareDir_StageLink(const char *dir, const char *link_path, const char *local_path) {
    std::lock_guard<std::mutex> staging(StagingMutex);
    // Only an old link is replaced, and only by one that leads to the file; a
    // file or directory that stands at the path stays, and the link is then
    // not made. A relative local_path is resolved from the working directory.
    const ShareLinkResult made = ShareLink_Put(link_path, local_path, dir);
    ::sync();
    return ShareLink_Usable(made) && kfile_IsExist(link_path) != 0;
}

} // namespace kbt
