#include "faults.h"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace sim {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<long> ParseNumber(std::string_view s) {
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 0)
    return std::nullopt;
  return value;
}

// The text after "option:" in the comma-separated list held by `variable`:
// an empty view for a bare "option", nullopt when the option is not listed.
std::optional<std::string_view> EntryFor(const char* variable, std::string_view option) {
  const char* value = std::getenv(variable);
  if (!value || option.empty()) return std::nullopt;
  std::string_view rest = value;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t colon = entry.find(':');
    if (Trim(entry.substr(0, colon)) != option) continue;
    return colon == std::string_view::npos ? std::string_view() : Trim(entry.substr(colon + 1));
  }
  return std::nullopt;
}

}  // namespace

Release ReleaseFromEnvironment() {
  Release release;
  const char* errors = std::getenv("NETWORKSETUP_SIM_ERRORS");
  release.current_errors = errors && Trim(errors) == "current";
  const char* admin = std::getenv("NETWORKSETUP_SIM_ADMIN");
  release.admin = !(admin && Trim(admin) == "no");
  return release;
}

int ErrorStatus(const Release& release) { return release.current_errors ? 0 : 4; }

Faults FaultsFor(std::string_view option) {
  Faults faults;
  faults.status = ErrorStatus(ReleaseFromEnvironment());
  if (auto entry = EntryFor("NETWORKSETUP_SIM_FAIL", option)) {
    faults.fail = true;
    if (*entry == "KILL")
      faults.kill = true;
    else if (auto status = ParseNumber(*entry); status && *status <= 255)
      faults.status = static_cast<int>(*status);
    return faults;
  }
  std::optional<long> ms;
  if (auto entry = EntryFor("NETWORKSETUP_SIM_SLOW", option))
    ms = ParseNumber(*entry);
  else if (const char* delay = std::getenv("NETWORKSETUP_SIM_DELAY_MS"))
    ms = ParseNumber(Trim(delay));
  faults.delay = std::chrono::milliseconds(ms.value_or(0));
  return faults;
}

}  // namespace sim
