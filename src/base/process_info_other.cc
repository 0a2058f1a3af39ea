// Processes where the system tells neither a process's start nor a child's
// end: the id alone, and waitpid now and then.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

bool ProcessStartTime(pid_t pid, std::string* start) {
  // Without a start time, the id alone must do.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
    errno = ESRCH;
    return false;
  }
  *start = "";
  return true;
}

int OpenChildExitFd(pid_t pid) {
  (void)pid;
  return -1;
}

}  // namespace corvane::platform
