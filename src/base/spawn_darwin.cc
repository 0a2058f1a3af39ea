// Descriptors kept from children on macOS.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace corvane::platform {

// macOS has no pipe2, but POSIX_SPAWN_CLOEXEC_DEFAULT closes every
// descriptor in the child that the file actions do not name.
int OpenPipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}
short ExtraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace corvane::platform
