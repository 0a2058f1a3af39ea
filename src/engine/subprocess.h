// Many children read and waited for together from one thread, in the manner
// of ninja's SubprocessSet: one poll over their output pipes and over a
// descriptor for each child's end (platform::OpenChildExitFd), and a
// waitpid that never waits for a child that has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/process.h"

namespace corvane {

// How long the output of a child that has ended is read on: whatever
// still holds the pipe open (something it started that left its process
// group) may add a last line, but not keep the wait going.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{100};

// One child of a set: what it has printed so far and, once finished, how it
// ended. A child is finished once it has been reaped and its output has
// ended, or has been read until `read_until`.
struct Subprocess {
  pid_t pid = -1;
  int fd = -1;              // the read end of its output pipe; -1 once no longer read
  int exit_fd = -1;         // readable once it has ended; -1 once reaped, or where the system gives none
  std::size_t tag = 0;      // the caller's own number for it
  std::string output;       // everything it printed on standard output
  bool reaped = false;      // waited for: wait_status or wait_error says how it ended
  int wait_status = 0;      // as waitpid reported it, once reaped
  std::optional<Error> wait_error;  // waitpid itself failed (the child is gone all the same)
  // Its output is read no later than this once it has ended: the caller's
  // time limit, brought forward at its end to kOutputGraceAfterExit later.
  std::chrono::steady_clock::time_point read_until = std::chrono::steady_clock::time_point::max();
};

class SubprocessSet {
 public:
  SubprocessSet() = default;
  // Children still running are handed to the reaper (HandToReaper), so a
  // caller may leave early without waiting for them.
  ~SubprocessSet();
  SubprocessSet(const SubprocessSet&) = delete;
  SubprocessSet& operator=(const SubprocessSet&) = delete;

  // Takes a started child; the set owns its pipe and its pid from now on.
  // Once it has ended, its output is read no later than `read_until` (the
  // caller's time limit for it).
  void Add(const StartedChild& child, std::size_t tag,
           std::chrono::steady_clock::time_point read_until = std::chrono::steady_clock::time_point::max());
  void Add(Subprocess child);

  bool HasRunning() const { return !running_.empty(); }
  std::size_t RunningCount() const { return running_.size(); }

  // Whether the running child `tag` has ended, reaping it if so, without
  // waiting: a caller about to kill it as overdue asks first, so that one
  // that ended in time is judged by how it ended. NextFinished reports it
  // once its output is read.
  bool Ended(std::size_t tag);

  // Waits until a child has printed more, ended or finished (reaped, and
  // its output ended or read until its `read_until`), `wake_fd` (when not
  // -1) is readable, or `timeout_ms` (when not -1) has passed; that
  // descriptor is watched only, never read. A child that ends while
  // something else holds its output open is finished by its
  // `read_until`, not left waiting for the end of that output. Returns 0,
  // or the errno of a failed poll.
  int DoWork(int wake_fd = -1, int timeout_ms = -1);

  // The finished children, in the order they finished.
  std::optional<Subprocess> NextFinished();

  // Gives up the children still running, for another waiter.
  std::vector<Subprocess> TakeRunning();

 private:
  std::vector<Subprocess> running_;
  std::deque<Subprocess> finished_;
};

// Hands children that nobody waits for any longer to the one reaper of the
// process, a thread that reads their output (so that none blocks on a full
// pipe or dies of a broken one), reaps them, and drops what they report. The thread runs only while it has children. Should the system
// refuse a thread, the caller reaps them itself, waiting.
void HandToReaper(std::vector<Subprocess> children);

}  // namespace corvane
