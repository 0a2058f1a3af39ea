// The service listing of `networksetup -listnetworkserviceorder` (and the
// plainer `-listallnetworkservices`) taken apart, against a fixed snapshot
// of interfaces.
//
// Input: the listing as the tool would print it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/tool_output.h"
#include "fuzz_support.h"

namespace corvane {
namespace {

constexpr std::string_view kEmpty = "networksetup 命令没有输出";
constexpr std::string_view kTooLong = "扫描输出时出错: token too long";
constexpr std::string_view kNone = "未找到活跃的网络服务";

// Interfaces in every state that matters: only lo0, en0 and utun3 are up,
// running and addressed.
const InterfaceSnapshot& Interfaces() {
  static const InterfaceSnapshot* snapshot = new InterfaceSnapshot{
      {"lo0", true, true, 2},     {"en0", true, true, 1},     {"en1", true, false, 1},
      {"en2", true, true, 0},     {"bridge0", false, true, 1}, {"utun3", true, true, 1},
      {"en0", false, false, 0},  // a second entry of a name: the first that qualifies counts
  };
  return *snapshot;
}

bool HasLongLine(std::string_view text) {
  for (std::string_view line : fuzz::SplitFields(text, '\n'))
    if (line.size() > 65535) return true;
  return false;
}

// Whether `part` is `whole` with some elements left out.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t i = 0;
  for (const std::string& name : whole)
    if (i < part.size() && part[i] == name) ++i;
  return i == part.size();
}

std::string Names(const std::vector<std::string>& names) { return BracketList(names); }

void CheckServiceOrder(std::string_view text) {
  const Result<std::vector<std::string>> all = ParseServiceOrder(text, false, Interfaces());
  const Result<std::vector<std::string>> active = ParseServiceOrder(text, true, Interfaces());
  const Result<std::vector<std::string>> none = ParseServiceOrder(text, true, {});

  // Errors that depend on the text alone are the same whatever is active.
  std::string_view want_error;
  if (text.empty())
    want_error = kEmpty;
  else if (HasLongLine(text))
    want_error = kTooLong;
  if (!want_error.empty()) {
    for (const auto* r : {&all, &active, &none})
      FUZZ_CHECK(!*r && r->error().text() == want_error, *r ? "succeeded" : r->error().text());
    return;
  }
  for (const auto* r : {&all, &active, &none})
    FUZZ_CHECK(*r || r->error().text() == kNone, r->error().text());

  // Without active interfaces nothing stays.
  FUZZ_CHECK(!none, Names(*none));
  if (!all) {
    FUZZ_CHECK(!active, Names(*active));
    return;
  }
  for (const std::string& name : *all) {
    // A name is taken as listed, blanks at its ends included; only blanks
    // alone name the empty service.
    FUZZ_CHECK(name.empty() || name.find_first_not_of(" \t\f\r") != std::string::npos, name);
    FUZZ_CHECK(name.find('\n') == std::string::npos, name);
    FUZZ_CHECK(text.find(name) != std::string_view::npos, name);
  }
  FUZZ_CHECK(all->size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '(')), Names(*all));
  if (active) FUZZ_CHECK(IsSubsequence(*active, *all), Names(*active) + " of " + Names(*all));
}

void CheckServiceNames(std::string_view text) {
  const Result<std::vector<std::string>> names = ParseServiceNames(text);
  if (HasLongLine(text)) {
    FUZZ_CHECK(!names && names.error().text() == "token too long", names ? Names(*names) : names.error().text());
    return;
  }
  FUZZ_CHECK(names, names.error().text());
  const size_t lines = fuzz::SplitFields(text, '\n').size();
  FUZZ_CHECK(names->size() + 1 <= std::max<size_t>(lines, 1), Names(*names));
  for (const std::string& name : *names) {
    FUZZ_CHECK(!name.empty(), Names(*names));
    FUZZ_CHECK(name.find('\n') == std::string::npos, name);
    FUZZ_CHECK(text.find(name) != std::string_view::npos, name);
  }
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::CheckServiceOrder(text);
  corvane::CheckServiceNames(text);
  return 0;
}
