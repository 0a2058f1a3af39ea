#include "support/sim_runner.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <optional>
#include <utility>

#include "engine/process.h"
#include "engine/tool_output.h"
#include "sim/forms.h"

// The wait status of a child that exited with `ret` or was ended by `sig`,
// in the encoding of both Linux and macOS, for those libcs that keep the
// macro to themselves.
#ifndef W_EXITCODE
#define W_EXITCODE(ret, sig) ((ret) << 8 | (sig))
#endif

namespace support {
namespace {

// The verdict of the process runner on a child that ended as `run` did.
corvane::Status Judge(const ToolRun& run) {
  const int wait_status = run.signal != 0 ? W_EXITCODE(0, run.signal) : W_EXITCODE(run.status, 0);
  return corvane::JudgeToolRun(run.out, run.status, corvane::ExitOutcome(wait_status));
}

// The process runner cannot pass an argument with a NUL byte to a child.
bool Passable(const corvane::Invocation& args) {
  for (const std::string& arg : args)
    if (arg.find('\0') != std::string::npos) return false;
  return true;
}

}  // namespace

SimRunner::SimRunner(std::string_view services) : machine_{sim::ParseServiceList(services)} {}

void SimRunner::SetKnobs(sim::Knobs knobs) {
  std::lock_guard lock(mu_);
  knobs_ = std::move(knobs);
}

void SimRunner::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<corvane::Invocation> SimRunner::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void SimRunner::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

sim::Machine SimRunner::Machine() const {
  std::lock_guard lock(mu_);
  return machine_;
}

void SimRunner::ChangeMachine(const std::function<void(sim::Machine&)>& change) {
  std::lock_guard lock(mu_);
  change(machine_);
}

std::string SimRunner::Settings(const std::string& service) const {
  sim::Machine machine;
  sim::Release release;
  {
    std::lock_guard lock(mu_);
    machine = machine_;
    release = knobs_.release;
  }
  // The -get forms only read: a copy answers them as the machine would.
  const sim::MachineAccess access = [&](sim::Access, const std::function<bool(sim::Machine&)>& act)
      -> std::expected<void, std::string> {
    act(machine);
    return {};
  };
  std::string out;
  for (const char* option : {"-getautoproxyurl", "-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy",
                             "-getproxybypassdomains", "-getproxyautodiscovery"}) {
    const std::string args[] = {option, service};
    out += sim::Execute(args, release, access).out;
  }
  return out;
}

ToolRun SimRunner::Answer(const corvane::Invocation& args) {
  std::lock_guard lock(mu_);
  return AnswerLocked(args);
}

ToolRun SimRunner::AnswerLocked(const corvane::Invocation& args) {
  const std::string_view option = args.empty() ? std::string_view() : std::string_view(args[0]);
  if (std::optional<sim::Fault> fault = sim::FaultFor(knobs_, option)) {
    if (fault->kill) return {"", -1, SIGKILL};
    sim::Reply reply = sim::FaultReply(*fault);
    return {std::move(reply.out), reply.status, 0};
  }
  // The in-memory machine cannot fail to be reached; every change sticks
  // at once, as the binary's save under its lock does.
  const sim::MachineAccess access = [this](sim::Access how, const std::function<bool(sim::Machine&)>& act)
      -> std::expected<void, std::string> {
    if (how == sim::Access::kRead) {
      act(machine_);
      return {};
    }
    // A change that is not kept (the binary does not save it) leaves
    // everything as it was.
    sim::Machine before = machine_;
    if (!act(machine_)) machine_ = std::move(before);
    return {};
  };
  sim::Reply reply = sim::Execute(args, knobs_.release, access);
  return {std::move(reply.out), reply.status, 0};
}

corvane::Result<std::string> SimRunner::Step(const corvane::Invocation& args) {
  if (!Passable(args))
    return std::unexpected(corvane::Error::FromErrno("fork/exec networksetup: " + corvane::ErrnoText(EINVAL), EINVAL));
  Hook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(args);
  ToolRun run;
  {
    std::lock_guard lock(mu_);
    log_.push_back(args);
    run = AnswerLocked(args);
  }
  if (corvane::Status judged = Judge(run); !judged) return std::unexpected(std::move(judged.error()));
  return std::move(run.out);
}

corvane::RunOutcome SimRunner::Run(const std::vector<corvane::InvocationChain>& chains, corvane::RunUntil until) {
  corvane::RunOutcome outcome;
  outcome.chains.resize(chains.size());
  std::vector<bool> ended(chains.size(), false);
  for (std::size_t i = 0; i < chains.size(); ++i) ended[i] = chains[i].empty();
  for (std::size_t step = 0;; ++step) {
    // Every chain still going runs its step of this round before any
    // result of the round is looked at.
    std::vector<std::optional<corvane::Result<std::string>>> round(chains.size());
    bool any = false;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      if (ended[i]) continue;
      round[i] = Step(chains[i][step]);
      any = true;
    }
    if (!any) return outcome;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      if (!round[i]) continue;
      corvane::ChainOutcome& chain = outcome.chains[i];
      if (*round[i]) {
        chain.outputs.push_back(std::move(**round[i]));
        ended[i] = step + 1 == chains[i].size();
        continue;
      }
      chain.failure = std::move(round[i]->error());
      ended[i] = true;
      if (outcome.first_failed) continue;
      outcome.first_failed = i;
      if (until != corvane::RunUntil::kFirstFailure) continue;
      // Chains before this one that have steps left are left running;
      // those after it ran their step of this round, but nobody reads it.
      for (std::size_t j = 0; j < chains.size(); ++j)
        if (j != i && (j < i ? !ended[j] : round[j].has_value())) outcome.chains[j].abandoned = true;
      return outcome;
    }
  }
}

}  // namespace support
