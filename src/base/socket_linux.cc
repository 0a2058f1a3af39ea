// Unix-domain sockets on Linux: descriptors made closed on exec in the call
// that makes them, MSG_NOSIGNAL, and SO_PEERCRED.
#include <sys/socket.h>

#include <cstddef>

#include "base/platform.h"

namespace corvane::platform {

extern const std::size_t kMaxSocketPathBytes = 108;

int OpenUnixStreamSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Asio writes to sockets with MSG_NOSIGNAL on Linux, and so does SendNow,
// so a vanished peer raises no SIGPIPE without more ado.
int AcceptConnection(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

long SendNow(int fd, const void* data, std::size_t size) { return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); }

bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  return true;
}

}  // namespace corvane::platform
