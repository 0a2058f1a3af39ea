/*
 * Records a process's start, then compares a fresh reading with it to tell whether it has ended.
 */
#include "base/process_identity.h"

#include "base/platform.h"

namespace corvane {

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
  ProcessIdentity identity{pid, {}};
  if (pid <= 0 || !platform::ProcessStartTime(pid, &identity.start)) return std::nullopt;
  return identity;
}

bool HasEnded(const ProcessIdentity& process) {
  std::string now;
  // Any failed lookup counts as ended.
  return !platform::ProcessStartTime(process.pid, &now) || now != process.start;
}

}  // namespace corvane
