// Runs sets of networksetup invocations concurrently: one worker per
// invocation for a service, and one worker per service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

// One invocation without its service: the option first, then its values.
using ArgumentList = std::vector<std::string>;
using ArgumentLists = std::shared_ptr<const std::vector<ArgumentList>>;

// Runs one invocation per list for `service`, all at once. Returns the first
// failure as soon as it arrives (the other invocations run on to their end),
// or success once every child has ended with status 0.
Status execNetworksetupConcurrent(const std::string& service, const ArgumentLists& lists);

// Runs execNetworksetupConcurrent for every service at once, with the same
// lists; the first failure of any service is returned as soon as it arrives.
Status execForServices(const std::vector<std::string>& services, const ArgumentLists& lists);

}  // namespace corvane
