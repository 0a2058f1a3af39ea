// What every variant of the process watch shares: the look at start times.
#include "base/process_watch.h"

#include <poll.h>

namespace corvane {

std::vector<ProcessIdentity> ProcessWatch::LookForEnded(int wake_fd, bool& woken) const {
  std::vector<ProcessIdentity> ended;
  for (const ProcessIdentity& process : watched_)
    if (HasEnded(process)) ended.push_back(process);
  if (ended.empty()) {
    pollfd wake{wake_fd, POLLIN, 0};
    woken = poll(&wake, 1, 250) > 0;
  }
  return ended;
}

}  // namespace corvane
