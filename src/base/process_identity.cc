#include "base/process_identity.h"

#include "base/platform.h"

namespace corvane {

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
  ProcessIdentity identity{pid, {}};
  if (pid <= 0 || !platform::ProcessStartTime(pid, &identity.start)) return std::nullopt;
  return identity;
}

}  // namespace corvane
