// The one way the engine reaches networksetup. The real runner starts child
// processes (NewProcessRunner); tests, benchmarks and fuzz targets hand the
// engine a runner of their own, as ninja's tests replace its CommandRunner.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

// The arguments of one networksetup invocation, after the program name:
// the option, then (for every form but the listings) the service, then the
// values. Each element is one argument; nothing is quoted or split.
using Invocation = std::vector<std::string>;

// Invocations that must take effect one after another: a step starts when
// the one before it has succeeded, and the chain stops at its first failure.
using InvocationChain = std::vector<Invocation>;

// How one chain went.
struct ChainOutcome {
  // What each step that succeeded printed on standard output, in order.
  std::vector<std::string> outputs;
  // Why the step after them failed, in the tool's and the process
  // facility's words ("exit status 4: ** Error: ...", "signal: killed",
  // the time limit's text); the caller names the invocation. None when
  // every step succeeded, or when the chain was abandoned.
  std::optional<Error> failure;
  // The run returned before this chain ended (RunUntil::kFirstFailure):
  // its child runs on to its end and nobody reads what it reports.
  bool abandoned = false;
};

struct RunOutcome {
  std::vector<ChainOutcome> chains;  // one per chain, in the order given
  // The chain whose failure came first in time, if any failed.
  std::optional<std::size_t> first_failed;
};

enum class RunUntil {
  kAllEnded,      // every chain runs to its end
  kFirstFailure,  // return as soon as one chain fails; the others run on unread
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs every chain at once: the first steps of all chains start together,
  // before any is waited for. An empty list runs nothing.
  virtual RunOutcome Run(const std::vector<InvocationChain>& chains, RunUntil until) = 0;
};

// Runs one invocation: what it printed, or why it failed.
Result<std::string> RunOne(CommandRunner& runner, const Invocation& args);

// How long one invocation may take before it is killed and fails.
inline constexpr std::chrono::milliseconds kDefaultInvocationLimit{30'000};

// The runner of real children: `networksetup` found through PATH, standard
// input and error on the null device, standard output captured, each child
// in a process group of its own. A step succeeds when it exits 0 and prints
// no "** Error" line. One that runs past `limit` is killed with its group
// and fails with "did not finish within <limit>; killed".
std::unique_ptr<CommandRunner> NewProcessRunner(std::chrono::milliseconds limit = kDefaultInvocationLimit);

}  // namespace corvane
