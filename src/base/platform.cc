#include "base/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#if defined(CORVANE_STATIC_GLIBC)
#include <nss.h>
#endif

#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

namespace corvane::platform {

#if defined(__APPLE__)
// macOS has no pipe2, but POSIX_SPAWN_CLOEXEC_DEFAULT closes every
// descriptor in the child that the file actions do not name.
int OpenPipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}
short ExtraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
#else
int OpenPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
short ExtraSpawnFlags() { return 0; }
#endif

#if defined(__linux__)
int OpenUnixStreamSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Asio writes to sockets with MSG_NOSIGNAL on Linux, and so does SendNow,
// so a vanished peer raises no SIGPIPE without more ado.
int AcceptConnection(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

long SendNow(int fd, const void* data, std::size_t size) { return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); }
#else
int OpenUnixStreamSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int AcceptConnection(int listen_fd) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The BSDs pass the listener's O_NONBLOCK on to the accepted socket.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without MSG_NOSIGNAL, the socket itself must not raise SIGPIPE.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

// Accepted sockets carry SO_NOSIGPIPE (above).
long SendNow(int fd, const void* data, std::size_t size) { return send(fd, data, size, MSG_DONTWAIT); }
#endif

int SetChildSignalDefaults(posix_spawnattr_t* attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (const int err = posix_spawnattr_setsigmask(attr, &none)) return err;
  if (const int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  return posix_spawnattr_setflags(attr,
                                  static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | ExtraSpawnFlags()));
}

int ConnectUnixStream(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = OpenUnixStreamSocket();
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

#if defined(__linux__)
bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  return true;
}
#else
bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  if (getpeereid(fd, &peer->uid, &peer->gid) != 0) return false;
  peer->pid = -1;
#if defined(__APPLE__)
  pid_t pid = -1;
  socklen_t size = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0) peer->pid = pid;
#endif
  return true;
}
#endif

namespace {

#if defined(CORVANE_STATIC_GLIBC)
// A statically linked glibc can load no name-service module, and the ones
// nsswitch.conf names (systemd, sss, ldap) crash or fail in it: accounts and
// groups are looked up in /etc/passwd and /etc/group alone. This is the
// Linux development build; macOS links its C library dynamically.
void KeepLookupsToFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* db : {"passwd", "group", "initgroups"}) __nss_configure_lookup(db, "files");
  });
}
#else
void KeepLookupsToFiles() {}
#endif

// The *_r lookups want a buffer of a size only a retry can tell.
template <class Record, class Lookup>
int LookUp(Lookup lookup, Record* record, Record** found, std::vector<char>* buffer) {
  KeepLookupsToFiles();
  for (std::size_t size = 1024; size <= (1u << 20); size *= 4) {
    buffer->resize(size);
    const int err = lookup(record, buffer->data(), buffer->size(), found);
    if (err != ERANGE) return err;
  }
  return ERANGE;
}

#if defined(__APPLE__)
using GroupListEntry = int;  // getgrouplist takes and gives int there
#else
using GroupListEntry = gid_t;
#endif

// Whether `user`, whose primary group is `primary`, is listed in `group`.
bool InGroupList(const char* user, gid_t primary, gid_t group) {
  // Grows the list until it holds every group; a user in more than 64k
  // groups is taken as in none more.
  for (int size = 64; size <= 65536; size *= 4) {
    std::vector<GroupListEntry> groups(static_cast<std::size_t>(size));
    int count = size;
    if (getgrouplist(user, static_cast<GroupListEntry>(primary), groups.data(), &count) < 0) continue;
    for (int i = 0; i < count && i < size; ++i)
      if (static_cast<gid_t>(groups[static_cast<std::size_t>(i)]) == group) return true;
    return false;
  }
  return false;
}

}  // namespace

bool LookUpGroupId(const std::string& name, gid_t* gid) {
  if (name.find('\0') != std::string::npos) {
    errno = 0;
    return false;
  }
  group record;
  group* found = nullptr;
  std::vector<char> buffer;
  const int err = LookUp(
      [&](group* r, char* buf, std::size_t size, group** f) { return getgrnam_r(name.c_str(), r, buf, size, f); },
      &record, &found, &buffer);
  if (found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  // Not found is no error for getgrnam_r, though some systems give an errno.
  errno = err == ENOENT || err == ESRCH || err == EBADF || err == EPERM ? 0 : err;
  return false;
}

bool UserInGroup(uid_t uid, gid_t gid) {
  passwd record;
  passwd* found = nullptr;
  std::vector<char> buffer;
  LookUp([&](passwd* r, char* buf, std::size_t size, passwd** f) { return getpwuid_r(uid, r, buf, size, f); }, &record,
         &found, &buffer);
  if (found == nullptr) return false;
  return found->pw_gid == gid || InGroupList(found->pw_name, found->pw_gid, gid);
}

}  // namespace corvane::platform
