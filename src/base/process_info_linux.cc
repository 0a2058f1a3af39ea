// Processes on Linux: their start in /proc, and pidfds for a child's end.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

bool ProcessStartTime(pid_t pid, std::string* start) {
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!stat_file || !std::getline(stat_file, stat)) {
    errno = ESRCH;
    return false;
  }
  // The command name in parentheses may hold anything; the fields after it
  // are the state (field 3) and, 19 further on, the start time (field 22).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    errno = ESRCH;
    return false;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  if (!fields || state == "Z" || state == "X") {
    errno = ESRCH;
    return false;
  }
  // Ticks since boot repeat from boot to boot; the boot's id does not.
  std::string boot_id;
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::getline(boot_file, boot_id);
  *start = boot_id + ":" + field;
  return true;
}

int OpenChildExitFd(pid_t pid) {
#if defined(SYS_pidfd_open)
  // A child not yet reaped keeps its id, so the pidfd is surely its own.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // closed on exec always
#else
  // Headers older than pidfds (Linux 5.3).
  (void)pid;
  return -1;
#endif
}

}  // namespace corvane::platform
