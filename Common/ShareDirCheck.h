// A warning about a share directory that users other than this process's
// can change.
#ifndef KBT_SHAREDIRCHECK_H
#define KBT_SHAREDIRCHECK_H

#include <sys/stat.h>
#include <sys/types.h>

namespace kbt {

// True when a directory of this status can be changed by a user other than
// root and euid: it is writable by others, or another user owns it.
bool ShareDir_Exposed(const struct stat &st, uid_t euid);

// Records the warning "Share Dir Exposed,Dir=%s,Uid=%d,Mode=%o" once per
// process, the first time dir (followed through links) is found exposed.
// Until then every call looks again; afterwards none does.
void ShareDir_WarnIfExposed(const char *dir);

} // namespace kbt

#endif // KBT_SHAREDIRCHECK_H
