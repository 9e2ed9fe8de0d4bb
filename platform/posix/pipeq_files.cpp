// The service's socket files (docs/transport.md, "Socket files").
//
// Every socket of the service is bound in its private directory, where
// nobody but the service's user can reach it, and then renamed into place:
// an AF_UNIX socket keeps listening under its new name, so a channel's file
// is private from the moment it can be found, whatever the umask. nanomsg
// removes a socket's bind path when the socket closes; for a channel that is
// a name in the private directory, which only the service can enter, and the
// service removes the moved file itself.
#include "pipeq_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "kdlt.h"
#include "pipeq_channel.h"
#include "pipeq_wire.h"

namespace pipeq {
namespace {

bool ToSockaddr(const std::string &path, sockaddr_un *sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    if (path.size() >= sizeof sa->sun_path) return false;
    memcpy(sa->sun_path, path.c_str(), path.size());
    return true;
}

// Whether something may accept connections on the socket file at path.
// Only a refusal (nobody listens on that socket) counts as dead; a full
// backlog or a connect this user may not make counts as alive. Never waits.
bool MayBeAlive(const std::string &path) {
    sockaddr_un sa;
    if (!ToSockaddr(path, &sa)) return true;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int err = errno;
    close(fd);
    return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

// Renames from (under dirfd) to path without ever replacing what is there:
// EEXIST when something is. Falls back to a hard link and an unlink where
// the file system cannot rename without replacing.
int RenameNoReplace(int dirfd, const char *from, const char *path) {
    if (renameat2(dirfd, from, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (linkat(dirfd, from, AT_FDCWD, path, 0) != 0) return -1;
    unlinkat(dirfd, from, 0);
    return 0;
}

// A process with this id may hold files (this process never holds one of a
// name it has not given out yet).
bool PidMayLive(unsigned long pid) {
    if (pid == static_cast<unsigned long>(getpid())) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// The process id at the start of rest ("<pid>.<...>"), 0 when none.
unsigned long LeadingPid(const std::string &rest) {
    const size_t n = pqwire::detail::Digits(rest.data(), rest.data() + rest.size(), false);
    if (n == 0 || n > 10) return 0;
    const unsigned long pid = strtoul(rest.c_str(), nullptr, 10);
    return pid <= 0x7fffffffUL ? pid : 0;
}

// "<pid>.<nonce>": the form of a private directory's name after the
// endpoint's.
bool PrivateDirForm(const std::string &rest) {
    const char *p = rest.data();
    const char *end = p + rest.size();
    const size_t n = pqwire::detail::Digits(p, end, false);
    if (n == 0 || n > 10 || p + n >= end || p[n] != '.') return false;
    p += n + 1;
    return pqwire::detail::Digits(p, end, true) == pqwire::kNonceDigits &&
           p + pqwire::kNonceDigits == end;
}

// Empties a dead service's private directory of sockets nothing accepts on,
// then removes it (it stays when anything else is left in it).
int RemoveDeadDir(int dfd, const std::string &dirpath, const std::string &name) {
    const int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return 0;
    struct stat st;
    if (fstat(sub, &st) != 0 || st.st_uid != geteuid()) {
        close(sub);
        return 0;
    }
    DIR *d = fdopendir(sub);
    if (d == nullptr) {
        close(sub);
        return 0;
    }
    int removed = 0;
    std::string inner = dirpath;
    inner.append("/").append(name).append("/");
    const size_t base = inner.size();
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        inner.resize(base);
        inner.append(e->d_name);
        if (fstatat(sub, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            !MayBeAlive(inner) && unlinkat(sub, e->d_name, 0) == 0)
            ++removed;
    }
    closedir(d);
    if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    return removed;
}

} // namespace

uint64_t Nonce() {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, &v, sizeof v);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof v)) return v;
    }
    // No source of randomness: the clock still makes the name unique here.
    Log(KDLT_LEVEL_WARN, __func__, __LINE__, "no random source; channel names from the clock");
    return static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

bool MakePrivateDir(const char *func, const std::string &endpoint_path, unsigned pid,
                    PrivateDir *dir) {
    char name[32];
    for (int attempt = 0; attempt < 8; ++attempt) {
        snprintf(name, sizeof name, ".%u.%016llx", pid, static_cast<unsigned long long>(Nonce()));
        const std::string path = endpoint_path + name;
        if (mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // The umask may have taken bits of 0700 away; the service needs them.
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd, 0700) != 0) {
            if (fd >= 0) close(fd);
            rmdir(path.c_str());
            break;
        }
        dir->path = path;
        dir->fd = fd;
        return true;
    }
    Log(KDLT_LEVEL_ERROR, func, __LINE__, "cannot make a private directory next to %s: %s",
        endpoint_path.c_str(), strerror(errno));
    return false;
}

void RemovePrivateDir(PrivateDir *dir) {
    if (dir->fd >= 0) close(dir->fd);
    if (!dir->path.empty()) rmdir(dir->path.c_str());
    dir->fd = -1;
    dir->path.clear();
}

int BindEndpoint(const char *func, const std::string &path, const PrivateDir &dir, ino_t *ino) {
    static const char kName[] = "endpoint";
    // Room for a connection of every rendezvous asker that may be open and
    // as many more: a flood that keeps the queue of connections to accept
    // full would otherwise turn away everyone else's connect, whatever the
    // caps per user.
    constexpr int kBacklog = 512;
    const std::string bound = dir.path + "/" + kName;
    sockaddr_un sa;
    if (!ToSockaddr(bound, &sa)) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat own;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, kBacklog) != 0 ||
        fstatat(dir.fd, kName, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "cannot listen on %s: %s", path.c_str(),
            strerror(errno));
        close(fd);
        unlinkat(dir.fd, kName, 0);
        return -1;
    }
    auto fail = [&](const char *why) {
        Log(KDLT_LEVEL_WARN, func, __LINE__, "cannot listen on %s: %s", path.c_str(), why);
        close(fd);
        unlinkat(dir.fd, kName, 0);
        return -1;
    };
    if (RenameNoReplace(dir.fd, kName, path.c_str()) == 0) {
        *ino = own.st_ino;
        return fd;
    }
    if (errno != EEXIST) return fail(strerror(errno));

    // Something is there already. A dead socket is taken over; a live
    // socket of root or of this service's user is another service; what
    // another user put there is taken back by root only.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return fail("it changed while the service looked");
    const unsigned uid = static_cast<unsigned>(st.st_uid);
    const bool trusted = st.st_uid == 0 || st.st_uid == geteuid();
    const bool sock = S_ISSOCK(st.st_mode);
    const bool live = sock && MayBeAlive(path);
    char why[160];
    if (trusted && live) {
        snprintf(why, sizeof why, "another service listens there (a socket of uid %u)", uid);
        return fail(why);
    }
    if (trusted && !sock) {
        snprintf(why, sizeof why, "it is not a socket file (owned by uid %u)", uid);
        return fail(why);
    }
    if (!trusted && geteuid() != 0) {
        snprintf(why, sizeof why,
                 "it belongs to uid %u, and only a root service takes the endpoint back", uid);
        return fail(why);
    }
    if (renameat(dir.fd, kName, AT_FDCWD, path.c_str()) != 0) return fail(strerror(errno));
    if (!trusted)
        Log(KDLT_LEVEL_WARN, func, __LINE__,
            "took the endpoint %s back from uid %u, whom this service does not trust (%s)",
            path.c_str(), uid,
            live   ? "a live socket"
            : sock ? "a socket nothing accepts on"
                   : "not a socket file");
    *ino = own.st_ino;
    return fd;
}

bool PlaceChannelFile(const char *func, const PrivateDir &dir, const std::string &name,
                      const std::string &path, uid_t uid, ino_t *ino) {
    struct stat st;
    const char *step = "mode";
    bool ok = fchmodat(dir.fd, name.c_str(), 0600, 0) == 0;
    if (ok && uid != geteuid()) {
        step = "owner";
        ok = fchownat(dir.fd, name.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (ok) {
        step = "inode";
        ok = fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (ok) {
        step = "place";
        ok = RenameNoReplace(dir.fd, name.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        Log(KDLT_LEVEL_ERROR, func, __LINE__, "cannot hand channel %s to uid %u (%s): %s",
            path.c_str(), static_cast<unsigned>(uid), step, strerror(errno));
        return false;
    }
    *ino = st.st_ino;
    return true;
}

void RemoveSocketFile(const std::string &path, ino_t ino) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino)
        unlink(path.c_str());
}

void RemoveDeadFiles(const char *func, const std::string &endpoint_path, const PrivateDir &own) {
    const size_t slash = endpoint_path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string dirpath = slash == 0 ? "/" : endpoint_path.substr(0, slash);
    const std::string prefix = endpoint_path.substr(slash + 1) + ".";
    const std::string endpoint = "ipc://" + endpoint_path;
    DIR *d = opendir(dirpath.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
    const int dfd = dirfd(d);
    int removed = 0;
    for (const std::string &name : names) {
        const std::string rest = name.substr(prefix.size());
        std::string full = dirpath;
        full.append("/").append(name);
        const unsigned long pid = LeadingPid(rest);
        std::string addr = endpoint;
        addr.append(".").append(rest);
        const bool channel =
            pqwire::ChannelAddressValid(endpoint.c_str(), addr.data(), addr.size());
        const bool privdir = !channel && PrivateDirForm(rest);
        if ((!channel && !privdir) || pid == 0 || PidMayLive(pid) || full == own.path) continue;
        struct stat st;
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (channel && S_ISSOCK(st.st_mode) && !MayBeAlive(full) &&
            unlinkat(dfd, name.c_str(), 0) == 0)
            ++removed;
        if (privdir && S_ISDIR(st.st_mode)) removed += RemoveDeadDir(dfd, dirpath, name);
    }
    closedir(d);
    if (removed > 0)
        Log(KDLT_LEVEL_INFO, func, __LINE__, "removed %d files that services gone before left",
            removed);
}

} // namespace pipeq
