// Unix-domain socket calls alike on every platform.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

int ConnectUnixStream(const std::string& path) {
  sockaddr_un addr{};
  // A path that fills sun_path exactly is refused too: the last byte stays zero from the
  // initializer and ends the string.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = OpenUnixStreamSocket();
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, and the caller needs the reason connect failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace corvane::platform
