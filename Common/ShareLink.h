// The symbolic link that a file push stages in the share directory (part of
// the share directory's room, ShareDir.h).
#ifndef KBT_SHARELINK_H
#define KBT_SHARELINK_H

#include <cstddef>

namespace kbt {

// Room for a link target: the longest path the kernel takes.
constexpr size_t kLinkTargetBuf = 4096;

// The link target for a local path as the caller named it: an absolute path
// is taken as it is; a relative one is resolved against the working
// directory (that directory, "/", and the path with any leading "./" taken
// off), so the link leads to the file the caller meant and not to one seen
// from the share directory. False (errno set) when the working directory
// cannot be had or the result would not fit in size bytes; out is then empty.
bool ShareLink_Target(const char *path, char *out, size_t size);

enum class ShareLinkResult {
    Made,          // link_path is now a link to the local file
    EntryKept,     // something that is not a link stands at link_path; left as it is
    Unresolved,    // the local path could not be made absolute; nothing was touched
    TargetMissing, // a link to it would lead nowhere; link_path left as it was
    Failed,        // the link could not be made or put in place
};

// True for the results after which link_path stands for the push.
inline bool ShareLink_Usable(ShareLinkResult r) {
    return r == ShareLinkResult::Made || r == ShareLinkResult::EntryKept;
}

// Puts a link to local_path (made absolute by ShareLink_Target) at
// link_path. An old link there is replaced, any other entry is left alone.
// The new link is made under a temporary name in link_path's directory and
// renamed over link_path only once it is known to lead to an existing entry,
// so a good link is never replaced by one that leads nowhere, and the rename
// replaces the old link itself, never what it points to. Nothing is left
// under the temporary name. Unresolved and Failed are recorded with errno.
// When remake_dir is given and the link's directory is found missing, it is
// made again (kbt_RemakeFTPLocalDir) and the link tried once more. Uses no
// heap.
ShareLinkResult ShareLink_Put(const char *link_path, const char *local_path,
                              const char *remake_dir = nullptr);

} // namespace kbt

#endif // KBT_SHARELINK_H
