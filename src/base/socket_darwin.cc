// Unix-domain sockets the way macOS makes them, which is the BSDs' way:
// FD_CLOEXEC and SO_NOSIGPIPE set after the fact, and getpeereid. The build
// takes this file on every system other than Linux.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include "base/platform.h"

namespace corvane::platform {

extern const std::size_t kMaxSocketPathBytes = 103;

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

bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  if (getpeereid(fd, &peer->uid, &peer->gid) != 0) return false;
  peer->pid = -1;
  // macOS tells the peer's process id; the other BSDs have no LOCAL_PEERPID.
#ifdef LOCAL_PEERPID
  pid_t pid = -1;
  socklen_t size = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0) peer->pid = pid;
#endif
  return true;
}

}  // namespace corvane::platform
