// The options the simulator understands and what each one prints.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace sim {

// What an invocation prints and its exit status. `err` holds only the
// simulator's own trouble (its state folder); every message of the tool
// itself goes to `out`, as the real one does.
struct Reply {
  std::string out;
  std::string err;
  int status = 0;
};

// The text the tool prints, and exit status it uses, for any bad argument.
inline constexpr std::string_view kInvalid = "** Error: The parameters were not valid.\n";
inline constexpr int kInvalidStatus = 4;

// Runs one invocation; `args` are the arguments after the program name.
Reply Execute(std::span<const std::string> args);

}  // namespace sim
