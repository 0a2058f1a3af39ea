// The folder that holds the simulated machine: a lock file and the state
// file. Every invocation reads, and possibly replaces, the state under the
// lock, so concurrent invocations never lose an update.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "state.h"

namespace sim {

// Calls `act` with the current machine while holding the folder's lock
// (shared for kRead, exclusive for kWrite); with kWrite, the machine is saved
// when `act` returns true. The state is created on first use. The error is a
// description of what failed in the folder.
std::expected<void, std::string> WithMachine(Access access,
                                             const std::function<bool(Machine&)>& act);

// The machine a new state starts with: the services of
// NETWORKSETUP_SIM_SERVICES when it is set, otherwise the default three.
Machine InitialMachine();

}  // namespace sim
