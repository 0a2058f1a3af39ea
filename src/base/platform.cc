#include "base/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace corvane::platform
