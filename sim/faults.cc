#include "faults.h"

#include <charconv>

namespace sim {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<long> ParseNumber(std::string_view s) {
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value < 0)
    return std::nullopt;
  return value;
}

int ErrorStatus(const Release& release) { return release.current_errors ? 0 : 4; }

std::vector<std::pair<std::string, std::string>> ParseOptionList(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t colon = entry.find(':');
    entries.emplace_back(Trim(entry.substr(0, colon)),
                         colon == std::string_view::npos ? std::string_view() : Trim(entry.substr(colon + 1)));
  }
  return entries;
}

std::vector<FailRule> ParseFailList(std::string_view list) {
  std::vector<FailRule> rules;
  for (auto& [option, value] : ParseOptionList(list)) {
    FailRule rule{.option = std::move(option)};
    if (value == "KILL")
      rule.kill = true;
    else if (auto status = ParseNumber(value); status && *status <= 255)
      rule.status = static_cast<int>(*status);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::optional<Fault> FaultFor(const Knobs& knobs, std::string_view option) {
  if (option.empty()) return std::nullopt;
  for (const FailRule& rule : knobs.fail) {
    if (rule.option != option) continue;
    return Fault{rule.kill, rule.status.value_or(ErrorStatus(knobs.release))};
  }
  return std::nullopt;
}

}  // namespace sim
