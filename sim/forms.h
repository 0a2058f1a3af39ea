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

// The text the tool prints for any bad argument; its exit status is the
// release's (ErrorStatus).
inline constexpr std::string_view kInvalid = "** Error: The parameters were not valid.\n";
// What a caller who may not change network settings is told, and its status.
inline constexpr std::string_view kNeedsAdmin = "** Error: Command requires admin privileges.\n";
inline constexpr int kNeedsAdminStatus = 14;

// Runs one invocation; `args` are the arguments after the program name.
Reply Execute(std::span<const std::string> args);

}  // namespace sim
