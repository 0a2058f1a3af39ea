// Faults, delays and the kind of Mac a test asks for through the environment:
//   NETWORKSETUP_SIM_FAIL=OPTION[:STATUS|:KILL],...  fail that option at once
//   NETWORKSETUP_SIM_DELAY_MS=N                      sleep N ms before acting
//   NETWORKSETUP_SIM_SLOW=OPTION:N,...               sleep N ms for that option instead
//   NETWORKSETUP_SIM_ERRORS=current                  error replies of current macOS
//   NETWORKSETUP_SIM_ADMIN=no                        the caller may not change settings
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

// How the simulated release of macOS answers.
struct Release {
  // Current releases print "** Error: ..." and still exit 0, and call an
  // unknown service "Unable to find item in network database."; older ones
  // name the service and exit 4.
  bool current_errors = false;
  // A standard user, or an administrator whose Mac asks for a password to
  // change system-wide settings: every change is refused with status 14.
  bool admin = true;
};

Release ReleaseFromEnvironment();

// The exit status of the tool's error replies on this release.
int ErrorStatus(const Release& release);

}  // namespace sim
