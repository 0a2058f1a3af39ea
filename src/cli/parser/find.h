// Finding the command that the words of a command line name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/parser/command.h"

namespace cli {

struct Found {
  Command* command = nullptr;
  // The words without those that named commands: flags, their values and
  // the words left over for the action.
  std::vector<std::string> rest;
  // Set when the found command needs a subcommand (it has some and no
  // action) and the next plain word names none of them.
  std::optional<std::string> unknown;
};

// Walks down from `root`: the first plain word (one that is neither a flag
// nor a flag's value, and comes before any "--") that names a subcommand of
// the command reached so far selects it. Flags may stand anywhere.
Found FindCommand(Command& root, const std::vector<std::string>& words);

}  // namespace cli
