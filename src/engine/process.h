// Starting a program as a child process: no shell, each argument passed as
// it is (empty ones included), standard input and error on the null device,
// standard output on a pipe, and waiting for its end. Many children are
// read and waited for together by engine/subprocess.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

// The first entry of PATH that names an executable file for `program` (a
// name with a slash is taken as it is), or the `exec: ...` error.
Result<std::string> LookPath(const std::string& program);

// A started child whose standard output comes through `output_fd`, the read
// end of a pipe (closed on exec), which the caller owns.
struct StartedChild {
  pid_t pid = -1;
  int output_fd = -1;
};

// Starts the program at `path` (already looked up) as `name` with `args`,
// standard input and error on the null device, standard output on a new
// pipe, and in a process group of its own (whose id is the child's). Fails with `fork/exec PATH: REASON` when the system refuses, or when
// an argument holds a NUL byte (which would reach the child cut short).
Result<StartedChild> StartChild(const std::string& path, const std::string& name,
                                const std::vector<std::string>& args);

// How a reaped child ended, as waitpid reported it: success for exit status
// 0, otherwise `exit status N` or `signal: NAME`.
Status ExitOutcome(int wait_status);

// waitpid for one child without waiting (WNOHANG), again after a signal:
// its wait status once it has ended (it is reaped then), nothing while it
// runs, or the `wait: ...` error.
Result<std::optional<int>> ReapIfEnded(pid_t pid);

}  // namespace corvane
