// Many children read and waited for together from one thread, in the manner
// of ninja's SubprocessSet: one poll over their output pipes, and a waitpid
// for each child whose output has ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "engine/process.h"

namespace corvane {

// One child of a set: what it has printed so far and, once finished, how it
// ended.
struct Subprocess {
  pid_t pid = -1;
  int fd = -1;              // the read end of its output pipe; -1 once the output has ended
  std::size_t tag = 0;      // the caller's own number for it
  std::string output;       // everything it printed on standard output
  int wait_status = 0;      // as waitpid reported it, once finished
  std::optional<Error> wait_error;  // waitpid itself failed (the child is gone all the same)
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
  void Add(const StartedChild& child, std::size_t tag);
  void Add(Subprocess child);

  bool HasRunning() const { return !running_.empty(); }
  std::size_t RunningCount() const { return running_.size(); }

  // Waits until a child has printed more or finished (its output ended,
  // and it has been reaped), `wake_fd` (when not -1) is readable, or
  // `timeout_ms` (when not -1) has passed; that descriptor is watched only,
  // never read. Returns 0, or the errno of a failed poll.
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
// process, a thread that reads their output to its end (so that none blocks
// on a full pipe or dies of a broken one), reaps them, and drops what they
// report. The thread runs only while it has children. Should the system
// refuse a thread, the caller reaps them itself, waiting.
void HandToReaper(std::vector<Subprocess> children);

}  // namespace corvane
