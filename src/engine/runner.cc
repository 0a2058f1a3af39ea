#include "engine/runner.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/networksetup.h"

namespace corvane {
namespace {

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
  NetworksetupRuns runs;  // hands whatever still runs to the reaper on the way out
  std::optional<Error> first;
  for (std::size_t i = 0; i < invocations.size(); ++i) {
    if (Status started = runs.Start(invocations[i].args, i); !started && !first)
      first = InvocationError(invocations[i], std::move(started.error()));
  }
  if (first) return std::unexpected(std::move(*first));

  while (std::optional<NetworksetupRuns::Ended> ended = runs.Next()) {
    if (ended->output) continue;
    if (ended->wait_failed) return std::unexpected(std::move(ended->output.error()));
    return std::unexpected(InvocationError(invocations[ended->tag], std::move(ended->output.error())));
  }
  return {};
}

std::vector<std::optional<Error>> execChains(const std::vector<InvocationChain>& chains) {
  std::vector<std::optional<Error>> errors(chains.size());
  std::vector<std::size_t> next(chains.size(), 0);  // each chain's step to start next
  std::vector<Invocation> current(chains.size());   // each chain's step now running
  NetworksetupRuns runs;  // hands whatever still runs to the reaper on the way out
  auto start_next = [&](std::size_t i) {
    if (next[i] == chains[i].steps.size()) return;
    current[i] = {InvocationArguments(chains[i].steps[next[i]++], chains[i].service), &chains[i].service};
    if (Status started = runs.Start(current[i].args, i); !started)
      errors[i] = InvocationError(current[i], std::move(started.error()));
  };
  for (std::size_t i = 0; i < chains.size(); ++i) start_next(i);
  while (std::optional<NetworksetupRuns::Ended> ended = runs.Next()) {
    const std::size_t i = ended->tag;
    if (ended->output) {
      start_next(i);
    } else {
      errors[i] = InvocationError(current[i], std::move(ended->output.error()));
    }
  }
  return errors;
}

}  // namespace corvane
