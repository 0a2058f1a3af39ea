// macOS: one kqueue with an EVFILT_PROC NOTE_EXIT for each process and an
// EVFILT_READ for the wake descriptor.
#include "base/process_watch.h"

#include <poll.h>
#include <sys/event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/platform.h"

namespace corvane {

struct ProcessWatch::Platform {
  int kq = -1;
  int wake_fd = -1;                // registered with the kqueue
  std::set<ProcessIdentity> live;  // registered, and running when registered
  std::set<ProcessIdentity> gone;  // found ended
};

ProcessWatch::ProcessWatch() : platform_(std::make_unique<Platform>()) { platform_->kq = kqueue(); }

ProcessWatch::~ProcessWatch() {
  if (platform_->kq >= 0) close(platform_->kq);
}

void ProcessWatch::Watch(const std::vector<ProcessIdentity>& processes) {
  const std::set<ProcessIdentity> wanted(processes.begin(), processes.end());
  Platform& p = *platform_;
  std::erase_if(p.gone, [&](const ProcessIdentity& w) { return !wanted.contains(w); });
  for (auto it = p.live.begin(); it != p.live.end();) {
    if (wanted.contains(*it)) {
      ++it;
      continue;
    }
    // The filter is the id's: it goes only with the last identity of it.
    const pid_t pid = it->pid;
    it = p.live.erase(it);
    if (p.kq >= 0 && std::none_of(p.live.begin(), p.live.end(), [&](const ProcessIdentity& w) { return w.pid == pid; })) {
      struct kevent change;
      EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_DELETE, 0, 0, nullptr);
      (void)kevent(p.kq, &change, 1, nullptr, 0, nullptr);
    }
  }
  for (const ProcessIdentity& process : wanted) {
    if (p.live.contains(process) || p.gone.contains(process)) continue;
    bool registered = false;
    if (p.kq >= 0) {
      struct kevent change;
      EV_SET(&change, static_cast<uintptr_t>(process.pid), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
      registered = kevent(p.kq, &change, 1, nullptr, 0, nullptr) == 0;
    }
    // Registered on the id: the start time says whether it is still ours.
    if (HasEnded(process)) {
      p.gone.insert(process);
    } else if (registered) {
      p.live.insert(process);
    } else {
      p.gone.insert(process);  // cannot be watched: taken as ended, never as running for ever
    }
  }
  watched_ = processes;
}

std::vector<ProcessIdentity> ProcessWatch::Wait(int wake_fd) {
  Platform& p = *platform_;
  if (!p.gone.empty()) return {p.gone.begin(), p.gone.end()};
  if (p.kq >= 0 && p.wake_fd != wake_fd) {
    struct kevent change;
    EV_SET(&change, static_cast<uintptr_t>(wake_fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
    if (kevent(p.kq, &change, 1, nullptr, 0, nullptr) == 0) p.wake_fd = wake_fd;
  }
  for (;;) {
    std::vector<ProcessIdentity> ended;
    if (p.kq < 0 || p.wake_fd != wake_fd) {
      bool woken = false;
      ended = LookForEnded(wake_fd, woken);
      if (!ended.empty() || woken) return ended;
      continue;
    }
    struct kevent events[64];
    const int n = kevent(p.kq, nullptr, 0, events, 64, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      p.wake_fd = -1;  // looked at every 250 ms from now on
      continue;
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].filter == EVFILT_READ) {
        woken = true;
        continue;
      }
      const pid_t pid = static_cast<pid_t>(events[i].ident);
      for (const ProcessIdentity& process : p.live)
        if (process.pid == pid) ended.push_back(process);
    }
    for (const ProcessIdentity& process : ended) {
      p.live.erase(process);
      p.gone.insert(process);
    }
    if (!ended.empty()) return ended;
    if (woken) return {};
  }
}

}  // namespace corvane
