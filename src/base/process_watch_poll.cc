// Where the system tells no process's end: a look at every process's start
// time every 250 ms.
#include "base/process_watch.h"

#include <poll.h>

#include "base/platform.h"

namespace corvane {

struct ProcessWatch::Platform {};

ProcessWatch::ProcessWatch() : platform_(std::make_unique<Platform>()) {}
ProcessWatch::~ProcessWatch() = default;

void ProcessWatch::Watch(const std::vector<ProcessIdentity>& processes) { watched_ = processes; }

std::vector<ProcessIdentity> ProcessWatch::Wait(int wake_fd) {
  for (;;) {
    std::vector<ProcessIdentity> ended;
    for (const ProcessIdentity& process : watched_)
      if (std::string now; !platform::ProcessStartTime(process.pid, &now) || now != process.start)
        ended.push_back(process);
    if (!ended.empty()) return ended;
    pollfd wake{wake_fd, POLLIN, 0};
    if (poll(&wake, 1, 250) > 0) return {};
  }
}

}  // namespace corvane
