// The once-per-process warning about an exposed share directory. Staged
// files and links stay there until the service has read them, so whoever
// may change the directory may change what is pushed.
#include "ShareDirCheck.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#define KBT_LOG_MODULE "sys"
#include "LibLog.h"

namespace kbt {
namespace {

std::atomic<bool> Warned{false};

} // namespace

bool ShareDir_Exposed(const struct stat &st, uid_t euid) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return st.st_uid != 0 && st.st_uid != euid;
}

void ShareDir_WarnIfExposed(const char *dir) {
    if (dir == nullptr || dir[0] == '\0' || Warned.load(std::memory_order_relaxed)) return;
    struct stat st;
    std::memset(&st, 0, sizeof st);
    if (::stat(dir, &st) != 0 || !ShareDir_Exposed(st, ::geteuid())) return;
    if (Warned.exchange(true, std::memory_order_relaxed)) return;
    KBT_LOGW("Share Dir Exposed,Dir=%s,Uid=%d,Mode=%o", dir, static_cast<int>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777));
}

} // namespace kbt
