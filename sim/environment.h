// The simulator binary's knobs, read from its environment (see README.md):
//   NETWORKSETUP_SIM_FAIL=OPTION[:STATUS|:KILL],...  fail that option at once
//   NETWORKSETUP_SIM_DELAY_MS=N                      sleep N ms before acting
//   NETWORKSETUP_SIM_SLOW=OPTION:N,...               sleep N ms for that option instead
//   NETWORKSETUP_SIM_ERRORS=current                  error replies of current macOS
//   NETWORKSETUP_SIM_ADMIN=no                        the caller may not change settings
#pragma once

#include <chrono>
#include <string_view>

#include "faults.h"

namespace sim {

Knobs KnobsFromEnvironment();

// How long an invocation of `option` sleeps before it acts.
std::chrono::milliseconds DelayFor(std::string_view option);

}  // namespace sim
