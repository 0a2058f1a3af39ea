// The networksetup simulator in process, as the engine's CommandRunner:
// every invocation is answered from an in-memory simulated machine by the
// simulator's own code (sim/forms.h), so what it prints is byte for byte
// what build/sim/networksetup prints, and the machine changes as the
// simulator's state folder would. No process is started, which suits unit
// tests, benchmarks of the engine's own cost, and fuzz targets.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command_runner.h"
#include "sim/faults.h"
#include "sim/state.h"

namespace support {

// How one invocation ended, as a child process of the simulator would have.
struct ToolRun {
  std::string out;  // standard output
  int status = 0;   // exit status; -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
};

class SimRunner final : public corvane::CommandRunner {
 public:
  // A fixed machine, whatever the host's interfaces.
  static constexpr std::string_view kDefaultServices =
      "Wi-Fi=en0;USB 10/100/1000 LAN=en7;Thunderbolt Bridge=bridge0";

  // A fresh machine with the services of a NETWORKSETUP_SIM_SERVICES text.
  explicit SimRunner(std::string_view services = kDefaultServices);

  // Runs the chains round by round: the first step of every chain, then
  // the second step of every chain still going, and so on, so that every
  // first step happens before any second one, as with children started
  // together. Each step is judged as the process runner judges a child:
  // success only for exit status 0 with no "** Error" line. With
  // kFirstFailure the run returns after the round of the first failure:
  // the other steps of that round have still run (their children would
  // have started), but what they printed is not read, and every chain not
  // ended before is marked abandoned. An argument with a NUL byte fails its
  // step without running it, as it cannot reach a child.
  corvane::RunOutcome Run(const std::vector<corvane::InvocationChain>& chains, corvane::RunUntil until) override;

  // Faults and the simulated release, with the meanings of the simulator's
  // variables (sim/faults.h; sim::ParseFailList reads a
  // NETWORKSETUP_SIM_FAIL text). Delays have no meaning here: a test that
  // needs an invocation to wait blocks it in the hook.
  void SetKnobs(sim::Knobs knobs);

  // Called with each invocation's arguments just before it runs, from the
  // thread that called Run, with no lock held: it may block, count, or
  // change the machine (ChangeMachine). Empty: none.
  using Hook = std::function<void(const corvane::Invocation&)>;
  void SetHook(Hook hook);

  // The invocations run so far, in the order they ran (the simulator's log
  // without the times); ClearLog empties it.
  std::vector<corvane::Invocation> Log() const;
  void ClearLog();

  // The machine as it is now, and a change to it made at once.
  sim::Machine Machine() const;
  void ChangeMachine(const std::function<void(sim::Machine&)>& change);

  // Everything the -get forms print for `service`, in the order of
  // support::SimMachine::Settings, so the two compare.
  std::string Settings(const std::string& service) const;

  // One invocation answered as the simulator binary answers it, faults
  // included, changing the machine as it would; the hook is not called and
  // the log is not written. Run's steps are this, then judged.
  ToolRun Answer(const corvane::Invocation& args);

 private:
  // One step of a chain: the hook, the log, the answer, the verdict.
  corvane::Result<std::string> Step(const corvane::Invocation& args);
  ToolRun AnswerLocked(const corvane::Invocation& args);

  mutable std::mutex mu_;  // guards everything below
  sim::Machine machine_;
  sim::Knobs knobs_;
  Hook hook_;
  std::vector<corvane::Invocation> log_;
};

}  // namespace support
