// Runs networksetup once, found by name on PATH, and judges how it ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

// Runs `networksetup args...` with its standard output captured. Returns
// what it printed when the run succeeded by JudgeToolRun's rule (exit
// status 0 and no "** Error" line); otherwise the process facility's error
// or the judged one.
Result<std::string> RunNetworksetup(const std::vector<std::string>& args);

}  // namespace corvane
