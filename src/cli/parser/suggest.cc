#include "cli/parser/suggest.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace cli {
namespace {

constexpr size_t kMaxDistance = 2;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Levenshtein distance over bytes, one row at a time.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = a[i - 1] == b[j - 1] ? diagonal : 1 + std::min({diagonal, above, row[j - 1]});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Suggestions(const Command& cmd, std::string_view typed) {
  const std::string word = Lower(typed);
  std::string lines;
  for (const Command* c : cmd.ListedCommands()) {
    if (c->name() == "help") continue;
    const std::string name = Lower(c->name());
    if (EditDistance(word, name) <= kMaxDistance || name.starts_with(word)) lines += "\t" + c->name() + "\n";
  }
  return lines.empty() ? "" : "\n\nDid you mean this?\n" + lines;
}

}  // namespace cli
