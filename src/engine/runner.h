// Runs sets of networksetup invocations concurrently: every child of a
// change is started from the calling thread and waited for together
// (engine/subprocess.h), so a change costs no thread of its own whatever the
// number of services and invocations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

struct Subprocess;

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

}  // namespace corvane
