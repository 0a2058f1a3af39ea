// Faults and delays a test asks for through the environment:
//   NETWORKSETUP_SIM_FAIL=OPTION[:STATUS|:KILL],...  fail that option at once
//   NETWORKSETUP_SIM_DELAY_MS=N                      sleep N ms before acting
//   NETWORKSETUP_SIM_SLOW=OPTION:N,...               sleep N ms for that option instead
#pragma once

#include <chrono>
#include <string_view>

namespace sim {

struct Faults {
  bool fail = false;
  bool kill = false;  // end by SIGKILL rather than exit with `status`
  int status = 4;
  std::chrono::milliseconds delay{0};
};

// The faults that apply to an invocation of `option`.
Faults FaultsFor(std::string_view option);

}  // namespace sim
