#include "engine/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/platform.h"
#include "base/wake_pipe.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// Without a descriptor for a child's end, waitpid looks this often.
constexpr int kExitCheckMs = 50;

// What one last read of an ended child's pipe takes at most: all the child
// wrote is in the pipe already, but what holds it open may write on.
constexpr std::size_t kMaxLastRead = 1 << 20;

// Reads what one ready child has printed; true once its output has ended.
// The pipe does not block: nothing there yet is not the end.
bool ReadSome(Subprocess& child) {
  char buf[4096];
  for (;;) {
    const ssize_t got = read(child.fd, buf, sizeof buf);
    if (got > 0) {
      child.output.append(buf, static_cast<std::size_t>(got));
      return false;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return false;
    return true;  // the end, or a pipe that cannot be read: either way nothing more comes
  }
}

void StopReading(Subprocess& child) {
  if (child.fd >= 0) close(child.fd);
  child.fd = -1;
}

// Reaps `child` if it has ended; then its output is read for a short grace
// at most, however long something else holds the pipe open.
void CheckEnded(Subprocess& child, Clock::time_point now) {
  if (child.reaped) return;
  Result<std::optional<int>> status = ReapIfEnded(child.pid);
  if (status && !*status) return;
  if (status)
    child.wait_status = **status;
  else
    child.wait_error = std::move(status.error());
  child.reaped = true;
  if (child.exit_fd >= 0) close(child.exit_fd);
  child.exit_fd = -1;
  child.read_until = std::min(child.read_until, now + kOutputGraceAfterExit);
}

// Milliseconds from `now` until `when`, rounded up, for poll.
int MillisUntil(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
}

}  // namespace

SubprocessSet::~SubprocessSet() { HandToReaper(TakeRunning()); }

void SubprocessSet::Add(const StartedChild& child, std::size_t tag, Clock::time_point read_until) {
  Subprocess s;
  s.pid = child.pid;
  s.fd = child.output_fd;
  s.tag = tag;
  s.read_until = read_until;
  Add(std::move(s));
}

void SubprocessSet::Add(Subprocess child) {
  if (child.fd >= 0) fcntl(child.fd, F_SETFL, fcntl(child.fd, F_GETFL) | O_NONBLOCK);
  if (!child.reaped && child.exit_fd < 0) child.exit_fd = platform::OpenChildExitFd(child.pid);
  running_.push_back(std::move(child));
}

bool SubprocessSet::Ended(std::size_t tag) {
  for (Subprocess& child : running_) {
    if (child.tag != tag) continue;
    CheckEnded(child, Clock::now());
    return child.reaped;
  }
  return false;
}

int SubprocessSet::DoWork(int wake_fd, int timeout_ms) {
  if (running_.empty() && wake_fd < 0) return 0;
  // Per child, where its pipe and its end descriptor are in `fds` (or -1).
  std::vector<pollfd> fds;
  std::vector<std::pair<int, int>> at(running_.size(), {-1, -1});
  fds.reserve(running_.size() * 2 + 1);
  int wait_ms = timeout_ms;
  const auto no_later = [&](int ms) {
    if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
  };
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i < running_.size(); ++i) {
    const Subprocess& child = running_[i];
    if (child.fd >= 0) {
      at[i].first = static_cast<int>(fds.size());
      fds.push_back({child.fd, POLLIN, 0});
    }
    if (!child.reaped && child.exit_fd >= 0) {
      at[i].second = static_cast<int>(fds.size());
      fds.push_back({child.exit_fd, POLLIN, 0});
    } else if (!child.reaped) {
      no_later(kExitCheckMs);
    } else {
      no_later(MillisUntil(now, child.read_until));
    }
  }
  if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms) < 0) {
    const int err = errno;
    if (err == EINTR) return 0;
    if (err == EAGAIN || err == ENOMEM) {
      // Short of kernel memory for a moment: try again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    return err;
  }
  const Clock::time_point after = Clock::now();
  std::vector<Subprocess> still;
  still.reserve(running_.size());
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Subprocess& child = running_[i];
    if (at[i].first >= 0 && fds[at[i].first].revents != 0 && ReadSome(child)) StopReading(child);
    if (at[i].second < 0 || fds[at[i].second].revents != 0) CheckEnded(child, after);
    if (child.reaped && child.fd >= 0 && after >= child.read_until) {
      // Ended, and its output still open past its time: what is in the
      // pipe now is all it will be read for.
      const std::size_t start = child.output.size();
      while (child.output.size() - start < kMaxLastRead) {
        const std::size_t before = child.output.size();
        if (ReadSome(child) || child.output.size() == before) break;
      }
      StopReading(child);
    }
    if (child.reaped && child.fd < 0)
      finished_.push_back(std::move(child));
    else
      still.push_back(std::move(child));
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
// `wake` (or null) interrupts a wait so that the caller can add children;
// it is drained here.
void ReapRound(SubprocessSet& set, const WakePipe* wake) {
  if (set.DoWork(wake != nullptr ? wake->read_fd() : -1) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (wake != nullptr) wake->Drain();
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
  std::optional<WakePipe> wake;      // woken, it interrupts the thread's wait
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
    const WakePipe* wake;
    {
      std::lock_guard<std::mutex> lock(r.mu);
      for (Subprocess& child : r.incoming) set.Add(std::move(child));
      r.incoming.clear();
      if (!set.HasRunning()) {
        r.wake.reset();
        r.running = false;
        return;
      }
      wake = &*r.wake;  // closed by this thread alone, above
    }
    ReapRound(set, wake);
  }
}

// Starts the reaper's thread; false when the system refuses a pipe or a
// thread. Called with the reaper's lock held.
bool StartReaperLocked(Reaper& r) {
  if (!r.wake.emplace().Open()) {
    r.wake.reset();
    return false;
  }
  try {
    std::thread(ReaperLoop).detach();
  } catch (const std::system_error&) {
    r.wake.reset();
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
      r.wake->Wake();  // a full pipe has woken it already
      return;
    }
    if (StartReaperLocked(r)) return;
    children = std::exchange(r.incoming, {});
  }
  // No thread to be had: reap them here, waiting, rather than leave zombies.
  SubprocessSet set;
  for (Subprocess& child : children) set.Add(std::move(child));
  while (set.HasRunning()) ReapRound(set, nullptr);
}

}  // namespace corvane
