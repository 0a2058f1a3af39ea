// Runs networksetup as child processes and judges how a run of it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/subprocess.h"

namespace corvane {

// Whether a finished run of networksetup succeeded: it exited 0 and printed
// no "** Error" line (the tool reports some failures only in what it
// prints). Otherwise the wait's error, or JudgeToolRun's.
Status JudgeNetworksetupRun(const Subprocess& finished);

// Runs of networksetup started from one thread and waited for together:
// every run is started before any is waited for, and each is reported, as
// JudgeNetworksetupRun judged it, when it ends. A run still going `limit`
// after its start is killed with its process group and reported as failed;
// one that has exited is judged by its exit, however late that is seen.
// Once the tool has exited, its output is read briefly further at most
// (kOutputGraceAfterExit), and never past its limit: a process it started
// outside its group that keeps the pipe open keeps no run waiting.
// Runs still going when the object goes are handed to the reaper
// (HandToReaper).
class NetworksetupRuns {
 public:
  // Finds the tool on PATH, once for every run.
  explicit NetworksetupRuns(std::chrono::milliseconds limit);

  // Starts `networksetup args...` as run `tag`; the error when it cannot be
  // started (the tool not found, or the system refusing).
  Status Start(const std::vector<std::string>& args, std::size_t tag);

  struct Ended {
    std::size_t tag;
    Result<std::string> output;  // what it printed, or why it failed
    bool wait_failed = false;    // the wait itself failed, not the run
  };
  // The next run to end; nothing once none runs. When waiting fails, every
  // run still going is reported with that failure (`poll: ...`) and left to
  // the reaper.
  std::optional<Ended> Next();

 private:
  // Kills the runs past their limit; the time until the next one is due,
  // in milliseconds (-1 when none runs).
  int KillOverdue();

  std::chrono::milliseconds limit_;
  Result<std::string> path_;
  SubprocessSet children_;
  struct Deadline {
    pid_t pid;
    std::chrono::steady_clock::time_point due;
    bool killed = false;
  };
  std::map<std::size_t, Deadline> deadlines_;  // by tag, while running
  std::deque<Ended> abandoned_;                // reported after a failed wait
};

// The error of a read of the current settings (`networksetup args...`)
// that failed: it names the invocation and wraps the failure. One text for
// every read, whether a change, the kept settings or a listing needed it.
Error ReadFailure(const std::vector<std::string>& args, Error cause);

// The error of a change's invocation that failed: it names the invocation
// and the service, and wraps the failure.
Error InvocationFailure(const std::vector<std::string>& args, const std::string& service, Error cause);

// The error of a listing of the network services that failed.
Error ListingFailure(Error cause);

}  // namespace corvane
