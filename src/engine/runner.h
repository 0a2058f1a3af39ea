// Runs sets of networksetup invocations concurrently: every child of a
// change is started from the calling thread and waited for together
// (engine/subprocess.h), so a change costs no thread of its own whatever the
// number of services and invocations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

// One invocation without its service: the option first, then its values.
using ArgumentList = std::vector<std::string>;
using ArgumentLists = std::shared_ptr<const std::vector<ArgumentList>>;

// Runs one invocation per list for `service`, all at once. Returns the first
// failure as soon as it arrives (the other invocations run on to their end,
// collected by the reaper), or success once every child has ended with
// status 0.
Status execNetworksetupConcurrent(const std::string& service, const ArgumentLists& lists);

// The same for every service at once, with the same lists: every invocation
// of every service runs at the same time, and the first failure of any is
// returned as soon as it arrives.
Status execForServices(const std::vector<std::string>& services, const ArgumentLists& lists);

// Invocations for one service that must take effect one after another.
struct InvocationChain {
  std::string service;
  std::vector<ArgumentList> steps;
};

// Runs every chain at once, from the calling thread as above: a chain's
// next step starts when its previous one has succeeded, and a chain stops
// at its first failure. Every chain runs to its end; the result holds each
// chain's failure (none when it succeeded), in the order of `chains`.
std::vector<std::optional<Error>> execChains(const std::vector<InvocationChain>& chains);

}  // namespace corvane
