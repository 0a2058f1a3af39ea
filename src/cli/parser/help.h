// The help page of a command.
#pragma once

#include <string>

#include "cli/parser/command.h"

namespace cli {

// The page that --help prints: the short description, an empty line, then
// the usage text.
std::string HelpPage(const Command& cmd);

// The page without its description: the "Usage:" line, the subcommands, the
// flags and the closing line. Rejection reports end with it.
std::string UsageText(const Command& cmd);

}  // namespace cli
