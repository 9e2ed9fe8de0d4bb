// The service's socket files (docs/transport.md, "Socket files"): its
// private directory next to the endpoint, where every socket is bound before
// it is moved into place with its final mode and owner; the endpoint, taken
// over from a dead service or taken back from a user the service does not
// trust; and the removal of what dead services left behind.
#ifndef PIPEQ_FILES_H
#define PIPEQ_FILES_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace pipeq {

// 64 random bits (getrandom, else /dev/urandom, else the clock).
uint64_t Nonce();

// <endpoint path>.<pid>.<nonce>: a directory of mode 0700 that only the
// service's user can enter. Nobody else can connect to a socket bound in it.
struct PrivateDir {
    std::string path; // empty when there is none
    int fd = -1;
};

// Makes the service's private directory next to the endpoint's socket file.
bool MakePrivateDir(const char *func, const std::string &endpoint_path, unsigned pid,
                    PrivateDir *dir);
// Removes it (it must be empty by then) and closes its descriptor.
void RemovePrivateDir(PrivateDir *dir);

// Binds and listens on the endpoint's socket file; *ino receives its inode.
// The socket is bound in the private directory and moved into place. A
// socket file that nothing accepts on is taken over. A live one of root or
// of this service's user means another service listens there and fails; a
// live one (or anything else) of another user is taken back by a root
// service and fails for any other, with a record that says why. Returns the
// listening descriptor or -1.
int BindEndpoint(const char *func, const std::string &path, const PrivateDir &dir, ino_t *ino);

// Moves a channel's socket file, bound in the private directory under name,
// to path with mode 0600 and owner uid, never replacing anything there;
// *ino receives its inode. False (with a record) when it cannot be done.
bool PlaceChannelFile(const char *func, const PrivateDir &dir, const std::string &name,
                      const std::string &path, uid_t uid, ino_t *ino);

// Removes the socket file at path if it is still the one with this inode.
void RemoveSocketFile(const std::string &path, ino_t ino);

// Removes, next to the endpoint, the channel files and private directories
// of services that are gone: only names of the documented forms, only socket
// files that nothing accepts on, never through a link; own is kept.
void RemoveDeadFiles(const char *func, const std::string &endpoint_path, const PrivateDir &own);

} // namespace pipeq

#endif // PIPEQ_FILES_H
