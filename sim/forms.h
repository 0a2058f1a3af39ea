// The options the simulator understands and what each one prints.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "faults.h"
#include "state.h"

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

// What an invocation failed by a fault (other than a kill) prints.
Reply FaultReply(const Fault& fault);

// How Execute reaches the machine: calls `act` with it, under whatever
// guards it (the binary's state folder and its lock, or a mutex), and for
// kWrite keeps the machine as `act` left it when `act` returns true. The
// error describes the holder's own trouble, never the invocation's.
using MachineAccess =
    std::function<std::expected<void, std::string>(Access, const std::function<bool(Machine&)>&)>;

// Runs one invocation as `release` answers it; `args` are the arguments
// after the program name. The machine is reached only for a well-formed
// invocation that the caller may make, so a refused one never touches it.
Reply Execute(std::span<const std::string> args, const Release& release,
              const MachineAccess& with_machine);

}  // namespace sim
