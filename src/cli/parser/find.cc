/*
 * Walks down the command tree one level per round, taking each word that names a subcommand out of
 * the list and leaving the others in their order for the flag parser.
 */
#include "cli/parser/find.h"

#include "cli/parser/flag_parse.h"

namespace cli {
namespace {

// Index of the first word that may name a subcommand of `cmd`, or npos.
size_t FirstPlainWord(const Command& cmd, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (word.empty()) continue;
    if (word[0] != '-') return i;
    if (ScanFlagWord(cmd, word).value == FlagUse::Value::kNext) ++i;
  }
  return std::string::npos;
}

}  // namespace

Found FindCommand(Command& root, const std::vector<std::string>& words) {
  Found found{&root, words, std::nullopt};
  for (;;) {
    // Each round scans again from the start, because the new command may read the same flag word
    // differently and so skip or keep the word after it.
    const size_t i = FirstPlainWord(*found.command, found.rest);
    if (i == std::string::npos) break;
    Command* child = found.command->FindChild(found.rest[i]);
    if (!child) {
      if (!found.command->runnable() && !found.command->commands().empty()) found.unknown = found.rest[i];
      break;
    }
    found.rest.erase(found.rest.begin() + static_cast<std::ptrdiff_t>(i));
    found.command = child;
  }
  return found;
}

}  // namespace cli
