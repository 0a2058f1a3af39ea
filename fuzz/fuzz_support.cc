#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace corvane::fuzz {

void CheckFailed(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, condition, Quote(detail).c_str());
  std::abort();
}

std::vector<std::string_view> SplitFields(std::string_view input, char separator) {
  std::vector<std::string_view> fields;
  if (input.empty()) return fields;
  for (;;) {
    const size_t end = input.find(separator);
    fields.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return fields;
    input.remove_prefix(end + 1);
  }
}

}  // namespace corvane::fuzz
