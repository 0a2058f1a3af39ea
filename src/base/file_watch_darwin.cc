// FileWatch on macOS: kqueue's EVFILT_VNODE on the file's folder and on the
// file itself.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/platform.h"

namespace corvane::platform {
namespace {

bool WatchVnode(int queue, int fd, unsigned flags) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_VNODE, EV_ADD | EV_CLEAR, flags, 0, nullptr);
  return kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
}

constexpr unsigned kFolderEvents = NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;
constexpr unsigned kFileEvents = NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

}  // namespace

bool FileWatch::Arm() {
  queue_ = kqueue();
  if (queue_ < 0) return false;
  fcntl(queue_, F_SETFD, FD_CLOEXEC);
  folder_fd_ = open(folder_.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0 || !WatchVnode(queue_, folder_fd_, kFolderEvents)) {
    Disarm();
    return false;
  }
  return true;
}

void FileWatch::Disarm() {
  for (int* fd : {&file_fd_, &folder_fd_, &queue_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

FileWatch::Native FileWatch::WaitNative(int wake_fd, int timeout_ms) {
  // The file watched is the one at the path now: after a replacement the
  // old descriptor names a file that is gone. Closing it drops its event.
  struct stat open_st{}, path_st{};
  const bool at_path = stat(path_.c_str(), &path_st) == 0;
  if (file_fd_ >= 0 && (!at_path || fstat(file_fd_, &open_st) != 0 || open_st.st_ino != path_st.st_ino ||
                        open_st.st_dev != path_st.st_dev)) {
    close(file_fd_);
    file_fd_ = -1;
  }
  if (file_fd_ < 0 && at_path) {
    file_fd_ = open(path_.c_str(), O_EVTONLY | O_CLOEXEC);
    if (file_fd_ >= 0 && !WatchVnode(queue_, file_fd_, kFileEvents)) {
      close(file_fd_);
      file_fd_ = -1;
    }
  }
  // Added again each time (EV_ADD of a registered descriptor changes
  // nothing), since the caller names the wake descriptor per wait.
  struct kevent wake;
  EV_SET(&wake, static_cast<uintptr_t>(wake_fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  timespec limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1'000'000;
  struct kevent events[4];
  const int n = kevent(queue_, &wake, wake_fd >= 0 ? 1 : 0, events, 4, timeout_ms < 0 ? nullptr : &limit);
  if (n < 0 && errno == EINTR) return Native::kOther;
  if (n < 0) return Native::kLost;
  if (n == 0) return Native::kTimedOut;
  bool changed = false, lost = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].flags & EV_ERROR) continue;  // a wake descriptor it would not take
    if (events[i].filter == EVFILT_READ) return Native::kWoken;
    changed = true;
    if (static_cast<int>(events[i].ident) == folder_fd_ &&
        (events[i].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)))
      lost = true;
  }
  if (lost) return Native::kLost;
  return changed ? Native::kChanged : Native::kOther;
}

}  // namespace corvane::platform
