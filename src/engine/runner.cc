#include "engine/runner.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/networksetup.h"
#include "engine/process.h"
#include "engine/subprocess.h"

namespace corvane {
namespace {

constexpr const char* kTool = "networksetup";

// One invocation: the option, the service, then the values.
struct Invocation {
  std::vector<std::string> args;
  const std::string* service;
};

std::vector<std::string> InvocationArguments(const ArgumentList& list, const std::string& service) {
  std::vector<std::string> args;
  args.reserve(list.size() + 1);
  args.push_back(list.front());
  args.push_back(service);
  args.insert(args.end(), list.begin() + 1, list.end());
  return args;
}

Error InvocationError(const Invocation& invocation, Error cause) {
  return Error::Wrap(
      fmt::format("执行 networksetup {} 时出错，服务 {}: ", BracketList(invocation.args), *invocation.service),
      std::move(cause));
}

}  // namespace

Status execNetworksetupConcurrent(const std::string& service, const ArgumentLists& lists) {
  return execForServices({service}, lists);
}

Status execForServices(const std::vector<std::string>& services, const ArgumentLists& lists) {
  std::vector<Invocation> invocations;
  invocations.reserve(services.size() * lists->size());
  for (const std::string& service : services)
    for (const ArgumentList& list : *lists) invocations.push_back({InvocationArguments(list, service), &service});
  if (invocations.empty()) return {};

  // Every child is started before any is waited for. One that cannot start
  // is that invocation's failure; the others start all the same, as each
  // would on its own.
  const Result<std::string> path = LookPath(kTool);
  SubprocessSet children;  // hands whatever still runs to the reaper on the way out
  std::optional<Error> first;
  for (std::size_t i = 0; i < invocations.size(); ++i) {
    Result<StartedChild> started =
        path ? StartChild(*path, kTool, invocations[i].args) : std::unexpected(path.error());
    if (started) {
      children.Add(*started, i);
    } else if (!first) {
      first = InvocationError(invocations[i], std::move(started.error()));
    }
  }
  if (first) return std::unexpected(std::move(*first));

  while (children.HasRunning()) {
    if (const int err = children.DoWork(); err != 0)
      return std::unexpected(Error::FromErrno("poll: " + ErrnoText(err), err));
    while (std::optional<Subprocess> done = children.NextFinished()) {
      if (Status judged = JudgeNetworksetupRun(*done); !judged)
        return std::unexpected(InvocationError(invocations[done->tag], std::move(judged.error())));
    }
  }
  return {};
}

std::vector<std::optional<Error>> execChains(const std::vector<InvocationChain>& chains) {
  std::vector<std::optional<Error>> errors(chains.size());
  std::vector<std::size_t> next(chains.size(), 0);  // each chain's step to start next
  std::vector<Invocation> current(chains.size());   // each chain's step now running
  std::vector<bool> running(chains.size(), false);
  const Result<std::string> path = LookPath(kTool);
  SubprocessSet children;  // hands whatever still runs to the reaper on the way out
  auto start_next = [&](std::size_t i) {
    if (next[i] == chains[i].steps.size()) return;
    current[i] = {InvocationArguments(chains[i].steps[next[i]++], chains[i].service), &chains[i].service};
    Result<StartedChild> started = path ? StartChild(*path, kTool, current[i].args) : std::unexpected(path.error());
    if (!started) {
      errors[i] = InvocationError(current[i], std::move(started.error()));
      return;
    }
    children.Add(*started, i);
    running[i] = true;
  };
  for (std::size_t i = 0; i < chains.size(); ++i) start_next(i);
  while (children.HasRunning()) {
    if (const int err = children.DoWork(); err != 0) {
      const Error cause = Error::FromErrno("poll: " + ErrnoText(err), err);
      for (std::size_t i = 0; i < chains.size(); ++i)
        if (running[i]) errors[i] = InvocationError(current[i], cause);
      break;
    }
    while (std::optional<Subprocess> done = children.NextFinished()) {
      const std::size_t i = done->tag;
      running[i] = false;
      if (Status judged = JudgeNetworksetupRun(*done); !judged) {
        errors[i] = InvocationError(current[i], std::move(judged.error()));
      } else {
        start_next(i);
      }
    }
  }
  return errors;
}

}  // namespace corvane
