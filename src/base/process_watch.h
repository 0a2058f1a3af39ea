// Waiting for any of many processes to end, on one thread. The set of
// processes is kept between waits: a process added is watched from then on
// and one removed is let go of, so that a wait costs nothing per process
// already watched. Each platform has its own variant, chosen by the build:
// pidfds and poll on Linux, one kqueue with EVFILT_PROC on macOS, and a
// look every 250 ms elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "base/process_identity.h"

namespace corvane {

class ProcessWatch {
 public:
  ProcessWatch();
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Watches exactly `processes` from now on.
  void Watch(const std::vector<ProcessIdentity>& processes);

  // Waits until one or more of the watched processes have ended (or their
  // ids now name other processes), or until `wake_fd` becomes readable.
  // Returns every watched process found ended (none when woken). An ended
  // process stays watched until Watch lets it go, and is found again.
  std::vector<ProcessIdentity> Wait(int wake_fd);

 private:
  struct Platform;

  // Where the system tells nothing of an end, every variant looks: returns
  // the watched processes that have ended, or, when none has, waits up to
  // 250 ms for `wake_fd` and sets `woken` when it became readable.
  std::vector<ProcessIdentity> LookForEnded(int wake_fd, bool& woken) const;

  std::unique_ptr<Platform> platform_;
  std::vector<ProcessIdentity> watched_;
};

}  // namespace corvane
