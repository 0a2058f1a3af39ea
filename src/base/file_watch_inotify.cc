// FileWatch on Linux: an inotify watch on the file's folder.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/platform.h"

namespace corvane::platform {

// The folder is watched, not the file, so a file created later or renamed into place under the
// same name is still noticed.
bool FileWatch::Arm() {
  // Non-blocking, so that the read loop in WaitNative ends once the queue is drained.
  queue_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (queue_ < 0) return false;
  folder_watch_ = inotify_add_watch(queue_, folder_.c_str(),
                                    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY |
                                        IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (folder_watch_ < 0) {
    // Puts `queue_` back to -1, which makes Wait poll and try Arm again.
    Disarm();
    return false;
  }
  return true;
}

void FileWatch::Disarm() {
  if (queue_ >= 0) close(queue_);
  queue_ = -1;
  folder_watch_ = -1;
}

FileWatch::Native FileWatch::WaitNative(int wake_fd, int timeout_ms) {
  // poll skips a negative descriptor, so a `wake_fd` of -1 never wakes the wait.
  pollfd fds[2] = {{queue_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  {
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) return Native::kOther;
    if (n < 0) return Native::kLost;
    if (n == 0) return Native::kTimedOut;
    // Events already queued stay unread for the next call.
    if (fds[1].revents != 0) return Native::kWoken;
    bool changed = false, lost = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t got = read(queue_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in size: `len` counts the name with its padding.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) lost = true;
        // An overflowed queue lost events that may have named the file.
        if (event->mask & IN_Q_OVERFLOW) changed = true;
        if (event->len > 0 && std::string_view(event->name) == name_) changed = true;
      }
    }
    // Loss outranks a change, since the caller must then disarm.
    if (lost) return Native::kLost;
    return changed ? Native::kChanged : Native::kOther;
  }
}

}  // namespace corvane::platform
