#include "engine/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/platform.h"

namespace corvane {
namespace {

// Reads what one ready child has printed; true once its output has ended.
bool ReadSome(Subprocess& child) {
  char buf[4096];
  for (;;) {
    const ssize_t got = read(child.fd, buf, sizeof buf);
    if (got > 0) {
      child.output.append(buf, static_cast<std::size_t>(got));
      return false;
    }
    if (got < 0 && errno == EINTR) continue;
    return true;  // the end, or a pipe that cannot be read: either way nothing more comes
  }
}

}  // namespace

SubprocessSet::~SubprocessSet() { HandToReaper(TakeRunning()); }

void SubprocessSet::Add(const StartedChild& child, std::size_t tag) {
  Subprocess s;
  s.pid = child.pid;
  s.fd = child.output_fd;
  s.tag = tag;
  running_.push_back(std::move(s));
}

void SubprocessSet::Add(Subprocess child) { running_.push_back(std::move(child)); }

int SubprocessSet::DoWork(int wake_fd, int timeout_ms) {
  std::vector<pollfd> fds;
  fds.reserve(running_.size() + 1);
  for (const Subprocess& child : running_) fds.push_back({child.fd, POLLIN, 0});
  if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
  if (fds.empty()) return 0;
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) < 0) {
    const int err = errno;
    if (err == EINTR) return 0;
    if (err == EAGAIN || err == ENOMEM) {
      // Short of kernel memory for a moment: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    return err;
  }
  std::vector<Subprocess> still;
  still.reserve(running_.size());
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Subprocess& child = running_[i];
    if (fds[i].revents == 0 || !ReadSome(child)) {
      still.push_back(std::move(child));
      continue;
    }
    // Its output has ended: the child has ended too, or is about to. (A
    // child that closed its output and lives on is waited for here, as
    // ninja does; networksetup never does that.)
    close(child.fd);
    child.fd = -1;
    if (Result<int> status = WaitForChild(child.pid)) {
      child.wait_status = *status;
    } else {
      child.wait_error = std::move(status.error());
    }
    finished_.push_back(std::move(child));
  }
  running_ = std::move(still);
  return 0;
}

std::optional<Subprocess> SubprocessSet::NextFinished() {
  if (finished_.empty()) return std::nullopt;
  Subprocess child = std::move(finished_.front());
  finished_.pop_front();
  return child;
}

std::vector<Subprocess> SubprocessSet::TakeRunning() { return std::exchange(running_, {}); }

namespace {

// Waits for every child of `set` to its end and drops what they report.
// `wake_fd` (non-blocking, or -1) interrupts a wait so that the caller can
// add children; it is drained here.
void ReapRound(SubprocessSet& set, int wake_fd) {
  if (set.DoWork(wake_fd) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (wake_fd >= 0) {
    char buf[64];
    while (read(wake_fd, buf, sizeof buf) > 0) {
    }
  }
  while (set.NextFinished()) {
  }
}

// The one reaper of the process. Its thread runs while it has children:
// nobody pays for it in the common case of a change in which every child
// succeeds, and an idle server keeps its thread count.
struct Reaper {
  std::mutex mu;
  std::vector<Subprocess> incoming;  // handed over, not yet taken by the thread
  bool running = false;              // the thread runs; `wake` is open
  int wake[2] = {-1, -1};            // a byte in wake[1] interrupts the thread's wait
};

Reaper& TheReaper() {
  // Never destroyed: its thread may still be at work while the process
  // exits (a command that returned on a failure).
  static Reaper* const reaper = new Reaper;
  return *reaper;
}

void ReaperLoop() {
  Reaper& r = TheReaper();
  SubprocessSet set;
  for (;;) {
    int wake_fd;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (Subprocess& child : r.incoming) set.Add(std::move(child));
      r.incoming.clear();
      if (!set.HasRunning()) {
        close(r.wake[0]);
        close(r.wake[1]);
        r.wake[0] = r.wake[1] = -1;
        r.running = false;
        return;
      }
      wake_fd = r.wake[0];
    }
    ReapRound(set, wake_fd);
  }
}

// Starts the reaper's thread; false when the system refuses a pipe or a
// thread. Called with the reaper's lock held.
bool StartReaperLocked(Reaper& r) {
  if (platform::OpenPipe(r.wake) != 0) return false;
  for (int fd : r.wake) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  try {
    std::thread(ReaperLoop).detach();
  } catch (const std::system_error&) {
    close(r.wake[0]);
    close(r.wake[1]);
    r.wake[0] = r.wake[1] = -1;
    return false;
  }
  r.running = true;  // the thread takes the lock before it looks
  return true;
}

}  // namespace

void HandToReaper(std::vector<Subprocess> children) {
  if (children.empty()) return;
  Reaper& r = TheReaper();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.incoming.insert(r.incoming.end(), std::make_move_iterator(children.begin()),
                      std::make_move_iterator(children.end()));
    if (r.running) {
      (void)!write(r.wake[1], "x", 1);  // a full pipe has woken it already
      return;
    }
    if (StartReaperLocked(r)) return;
    children = std::exchange(r.incoming, {});
  }
  // No thread to be had: reap them here, waiting, rather than leave zombies.
  SubprocessSet set;
  for (Subprocess& child : children) set.Add(std::move(child));
  while (set.HasRunning()) ReapRound(set, -1);
}

}  // namespace corvane
