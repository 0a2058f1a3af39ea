// Processes on macOS: their start in the kernel's process table, and a
// kqueue for a child's end.
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

// The kernel's process table through sysctl answers for any process, where
// proc_pidinfo(PROC_PIDTBSDINFO) answers only for the caller's own user and
// root. p_starttime is the field proc_pidinfo reports as pbi_start_tv*, and
// is written the same way, so starts kept before still compare equal.
bool ProcessStartTime(pid_t pid, std::string* start) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  // For a pid that no process has, sysctl succeeds and writes nothing.
  if (pid <= 0 || sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info ||
      info.kp_proc.p_pid != pid || info.kp_proc.p_stat == SZOMB) {
    errno = ESRCH;
    return false;
  }
  const timeval& began = info.kp_proc.p_starttime;
  *start = std::to_string(began.tv_sec) + "." + std::to_string(began.tv_usec);
  return true;
}

int OpenChildExitFd(pid_t pid) {
  const int kq = kqueue();  // never inherited by a child
  if (kq < 0) return -1;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(kq, &change, 1, nullptr, 0, nullptr) < 0) {
    close(kq);
    return -1;
  }
  return kq;
}

}  // namespace corvane::platform
