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

// Returns what the child printed (empty when discarded) when it ends with
// exit status 0. Otherwise an error: `exit status N`, `signal: killed`, or
// `exec: "NAME": executable file not found in $PATH`.
Result<std::string> RunProcess(const std::string& program, const std::vector<std::string>& args,
                               Output output);

}  // namespace corvane
