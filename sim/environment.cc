#include "environment.h"

#include <cstdlib>

namespace sim {

namespace {

// The variable's value with blanks around it removed; empty when unset.
std::string_view Variable(const char* name) {
  const char* value = std::getenv(name);
  std::string_view text = value ? value : "";
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

Knobs KnobsFromEnvironment() {
  Knobs knobs;
  knobs.release.current_errors = Variable("NETWORKSETUP_SIM_ERRORS") == "current";
  knobs.release.admin = Variable("NETWORKSETUP_SIM_ADMIN") != "no";
  knobs.fail = ParseFailList(Variable("NETWORKSETUP_SIM_FAIL"));
  return knobs;
}

std::chrono::milliseconds DelayFor(std::string_view option) {
  std::optional<long> ms;
  bool slow_listed = false;
  if (!option.empty()) {
    for (const auto& [listed, value] : ParseOptionList(Variable("NETWORKSETUP_SIM_SLOW"))) {
      if (listed != option) continue;
      slow_listed = true;
      ms = ParseNumber(value);
      break;
    }
  }
  if (!slow_listed) ms = ParseNumber(Variable("NETWORKSETUP_SIM_DELAY_MS"));
  return std::chrono::milliseconds(ms.value_or(0));
}

}  // namespace sim
