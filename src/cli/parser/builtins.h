// The parts every tree gets: the `help` and `completion` commands, and the
// --help flag on every command.
#pragma once

#include "cli/parser/command.h"

namespace cli {

// Adds what is missing of them, and clears the help requests of an earlier
// run: calling it again adds nothing twice.
void AddBuiltins(Command& root);

}  // namespace cli
