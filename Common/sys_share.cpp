// The local share directory: looked up in "TL.INI" (local_share_path) and
// kept for the life of the process once a value was found.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "TlIni.h"
#include "kfile.h"
#include "sys.h"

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
