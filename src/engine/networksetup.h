// Runs networksetup and judges how a run of it ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/subprocess.h"

namespace corvane {

// Whether a finished run of networksetup succeeded: it exited 0 and printed
// no "** Error" line (the tool reports some failures only in what it
// prints). Otherwise the wait's error, or JudgeToolRun's.
Status JudgeNetworksetupRun(const Subprocess& finished);

// Runs `networksetup args...`, found by name on PATH, with its standard
// output captured. Returns what it printed when the run succeeded by
// JudgeNetworksetupRun's rule; otherwise the process facility's error or the
// judged one.
Result<std::string> RunNetworksetup(const std::vector<std::string>& args);

// The error of a read of the current settings (`networksetup args...`)
// that failed: it names the invocation and wraps the failure. One text for
// every read, whether a change, the kept settings or a listing needed it.
Error ReadFailure(const std::vector<std::string>& args, Error cause);

}  // namespace corvane
