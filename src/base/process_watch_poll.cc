// Where the system tells no process's end: a look at every process's start
// time every 250 ms.
#include "base/process_watch.h"

namespace corvane {

struct ProcessWatch::Platform {};

ProcessWatch::ProcessWatch() : platform_(std::make_unique<Platform>()) {}
ProcessWatch::~ProcessWatch() = default;

void ProcessWatch::Watch(const std::vector<ProcessIdentity>& processes) { watched_ = processes; }

std::vector<ProcessIdentity> ProcessWatch::Wait(int wake_fd) {
  for (;;) {
    bool woken = false;
    std::vector<ProcessIdentity> ended = LookForEnded(wake_fd, woken);
    if (!ended.empty() || woken) return ended;
  }
}

}  // namespace corvane
