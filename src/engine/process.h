// Runs a program found by name on PATH as a child process: no shell, each
// argument passed as it is (empty ones included), standard input on the null
// device, standard error discarded, standard output captured or discarded.
// No time limit: the call waits until the child ends.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

enum class Output { kCapture, kDiscard };

// How a child that ran ended: what it printed (empty when discarded), and
// its exit status, or the signal that ended it.
struct ProcessExit {
  std::string output;
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;        // 0 unless a signal ended it
};

// Starts the child and waits for its end. Fails only when it cannot be
// started or waited for: `exec: "NAME": executable file not found in
// $PATH`, `fork/exec PATH: ...`, `pipe: ...`.
Result<ProcessExit> RunToExit(const std::string& program, const std::vector<std::string>& args,
                              Output output);

// Success for exit status 0; otherwise the error `exit status N` or
// `signal: killed` (and the like).
Status ExitStatusError(const ProcessExit& ended);

// Returns what the child printed (empty when discarded) when it ends with
// exit status 0. Otherwise the error of RunToExit or ExitStatusError.
Result<std::string> RunProcess(const std::string& program, const std::vector<std::string>& args,
                               Output output);

}  // namespace corvane
