// The share directory, where the pushes stage what the service sends: the
// one place to open for it. Its lookup in "TL.INI" and the cache, making it,
// the warning about a directory that others can change, the one composer of
// a directory and a name, and the staging of a push's file or link are
// ShareDir.cpp; the link itself (its absolute target, made beside the old
// entry and renamed over it) is ShareLink.h and ShareLink.cpp. The pushes
// (Lib/BtLib_api_ftp.cpp) call only what this header declares.
#ifndef KBT_SHAREDIR_H
#define KBT_SHAREDIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ShareLink.h"

// ---- Lookup and making ----

// The share directory from "TL.INI" (local_share_path), cached for the life
// of the process once found. Never null; may be empty.
const char *kbt_GetFTPLocalDir(void);
// Makes the share directory dir (with its parents) unless this process has
// made or found it before: a push pays for the test once per process.
void kbt_EnsureFTPLocalDir(const char *dir);
// For a push that found the share directory missing: makes it again; 1 when
// it exists afterwards.
int kbt_RemakeFTPLocalDir(const char *dir);

namespace kbt {

// ---- The exposed-directory warning ----

// True when a directory of this status can be changed by a user other than
// root and euid: it is writable by others, or another user owns it.
bool ShareDir_Exposed(const struct stat &st, uid_t euid);

// Records the warning "Share Dir Exposed,Dir=%s,Uid=%d,Mode=%o" once per
// process, the first time dir (followed through links) is found exposed.
// Until then every call looks again; afterwards none does.
void ShareDir_WarnIfExposed(const char *dir);

// ---- Composing paths ----

struct ComposedPath {
    size_t len; // the length of dir and name together, cut or not
    bool whole; // len fits: out holds the whole path
};

// The one composer of a directory (a plain prefix ending in "/"; null counts
// as empty) and a name. out (size bytes) is zero-filled and holds at most
// size - 1 characters of the composition, so its last byte is always zero;
// a longer path is left cut there and comes back with whole false.
ComposedPath ShareDir_Compose(char *out, size_t size, const char *dir, const char *name);
// The same with the directory given as the first dir_len characters of dir
// (the directory part of a path, for instance).
ComposedPath ShareDir_Compose(char *out, size_t size, const char *dir, size_t dir_len,
                              const char *name);

// ---- Staging a push ----

// The share directory for one push, so that every step of it sees the same
// directory: looked up, made unless this process has made or found it
// already (kbt_EnsureFTPLocalDir), and warned about when exposed.
const char *ShareDir_ForPush(void);

// Stages size bytes as a new file at path inside dir. Whatever stands at
// path (a dangling link included) goes first, a directory found missing is
// made again, and the data goes from the caller's buffer straight into the
// file. False, with errno set, when the file could not be written.
bool ShareDir_StageData(const char *dir, const char *path, const void *data, uint32_t size);

// Stages the link of a file push at link_path inside dir, leading to
// local_path (ShareLink_Put); a directory found missing is made again. True
// when link_path then exists and stands for the push: the new link, or an
// entry other than a link that was left as it stood.
bool ShareDir_StageLink(const char *dir, const char *link_path, const char *local_path);

} // namespace kbt

#endif // KBT_SHAREDIR_H
