// Faults and the kind of Mac a caller asks for, as data. The simulator
// binary reads them from its environment (environment.h); a test that runs
// the simulator in process fills them in itself. Their meanings:
//   fail      NETWORKSETUP_SIM_FAIL=OPTION[:STATUS|:KILL],...  fail that option at once
//   release   NETWORKSETUP_SIM_ERRORS=current                  error replies of current macOS
//             NETWORKSETUP_SIM_ADMIN=no                        the caller may not change settings
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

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

// The exit status of the tool's error replies on this release.
int ErrorStatus(const Release& release);

// An option that fails at once, before any delay and before its other
// arguments are looked at: it prints the tool's "not valid" error and
// changes nothing.
struct FailRule {
  std::string option;
  std::optional<int> status{};  // none: the release's error status
  bool kill = false;            // ended by SIGKILL instead, printing nothing
};

// Everything about the machine that is not its state.
struct Knobs {
  Release release{};
  std::vector<FailRule> fail{};  // the first rule for an option counts
};

// A decimal number of 0 or more and nothing else (a status, a delay).
std::optional<long> ParseNumber(std::string_view text);

// The entries of an `OPTION[:VALUE],...` list, each split at its first
// colon, blanks around both parts removed; an entry without a colon has an
// empty value. Empty entries are kept, and match no option.
std::vector<std::pair<std::string, std::string>> ParseOptionList(std::string_view list);

// The rules of a NETWORKSETUP_SIM_FAIL text: a value of KILL kills, a
// number from 0 to 255 is the status, anything else means the default.
std::vector<FailRule> ParseFailList(std::string_view list);

// What a fault does to one invocation.
struct Fault {
  bool kill = false;
  int status = 4;
};

// The fault of the first rule for `option`, if any; an empty option (no
// arguments) has none.
std::optional<Fault> FaultFor(const Knobs& knobs, std::string_view option);

}  // namespace sim
