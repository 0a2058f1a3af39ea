// Linux: a pidfd for each process, all polled at once with the wake
// descriptor. A pidfd becomes readable when its process ends.
#include "base/process_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace corvane {

struct ProcessWatch::Platform {
  // Each process's pidfd; -1 for one found ended when it was added, or
  // with no pidfd to be had (then looked at every 250 ms).
  std::map<ProcessIdentity, int> fds;
};

ProcessWatch::ProcessWatch() : platform_(std::make_unique<Platform>()) {}

ProcessWatch::~ProcessWatch() {
  for (const auto& [process, fd] : platform_->fds)
    if (fd >= 0) close(fd);
}

void ProcessWatch::Watch(const std::vector<ProcessIdentity>& processes) {
  std::map<ProcessIdentity, int> kept;
  for (const ProcessIdentity& process : processes) {
    if (kept.contains(process)) continue;
    if (auto it = platform_->fds.find(process); it != platform_->fds.end()) {
      kept.insert(*it);
      platform_->fds.erase(it);
      continue;
    }
    // Taken before the start time is compared, so that the pidfd is of the
    // process that start time names (or of a later one, which the
    // comparison finds).
    int fd = static_cast<int>(syscall(SYS_pidfd_open, process.pid, 0));
    if (HasEnded(process)) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    kept.emplace(process, fd);
  }
  for (const auto& [process, fd] : platform_->fds)
    if (fd >= 0) close(fd);
  platform_->fds = std::move(kept);
  watched_ = processes;
}

std::vector<ProcessIdentity> ProcessWatch::Wait(int wake_fd) {
  bool look = true;
  for (;;) {
    std::vector<ProcessIdentity> ended;
    std::vector<pollfd> fds;
    std::vector<const ProcessIdentity*> of;
    bool unwatched = false;  // some process has no pidfd: looked at now and then
    for (const auto& [process, fd] : platform_->fds) {
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        of.push_back(&process);
        continue;
      }
      unwatched = true;
      if (look && HasEnded(process)) ended.push_back(process);
    }
    look = false;
    if (!ended.empty()) return ended;
    fds.push_back({wake_fd, POLLIN, 0});
    const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), unwatched ? 250 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Polling itself fails (too many descriptors for the limit): a look
      // at every start time every 250 ms.
      bool woken = false;
      ended = LookForEnded(wake_fd, woken);
      if (!ended.empty() || woken) return ended;
      continue;
    }
    if (ready == 0) {
      look = true;
      continue;
    }
    for (std::size_t i = 0; i + 1 < fds.size(); ++i)
      if (fds[i].revents != 0) ended.push_back(*of[i]);
    if (!ended.empty()) return ended;
    if (fds.back().revents != 0) return {};
  }
}

}  // namespace corvane
