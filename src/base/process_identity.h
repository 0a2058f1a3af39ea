// A process as the helper knows it: its id, and its start as the platform
// tells it (platform::ProcessStartTime), so that a later process given the
// same id is never taken for it. Read once, when a client connects, and
// handed to whoever needs it: the hold it asks for, the watch of its end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <tuple>

namespace corvane {

struct ProcessIdentity {
  pid_t pid = -1;
  std::string start;

  bool operator<(const ProcessIdentity& other) const {
    return std::tie(pid, start) < std::tie(other.pid, other.start);
  }
  bool operator==(const ProcessIdentity&) const = default;
};

// The running process `pid`; none when it runs no more (or never did), or
// the platform cannot tell its start.
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid);

// Whether `process` runs no more: its id names no process, or a later one.
bool HasEnded(const ProcessIdentity& process);

}  // namespace corvane
