// Suggestions for a word that names no subcommand.
#pragma once

#include <string>
#include <string_view>

#include "cli/parser/command.h"

namespace cli {

// "\n\nDid you mean this?\n" and a line "\t<name>\n" per listed subcommand
// of `cmd` (but `help`) whose name is within an edit distance of 2 of
// `typed` or starts with it, both ignoring ASCII case; "" when none is.
std::string Suggestions(const Command& cmd, std::string_view typed);

}  // namespace cli
