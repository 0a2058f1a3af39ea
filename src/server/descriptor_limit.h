// The helper's own limit of open descriptors. Every client connection holds
// one, and launchd starts a daemon with a soft limit of 256 unless its job
// says otherwise (`brew services` jobs do not), so the server raises its
// soft limit itself when it starts.
#pragma once

#include <sys/resource.h>

#include <string>

#include "base/error.h"

namespace corvane {

// The soft limit the server asks for: enough for thousands of clients,
// within what macOS lets a process have without a system setting
// (kern.maxfilesperproc, 10240 and up).
inline constexpr rlim_t kWantedOpenFiles = 4096;

struct DescriptorLimit {
  rlim_t was = 0;   // the soft limit found
  rlim_t soft = 0;  // the soft limit now
  rlim_t hard = 0;  // the hard limit, which only root may raise and no one here does
};

// Raises this process's soft RLIMIT_NOFILE to `wanted`, or to the hard limit
// when that is lower; a higher soft limit is kept. Fails with getrlimit's
// or setrlimit's error.
Result<DescriptorLimit> RaiseDescriptorLimit(rlim_t wanted = kWantedOpenFiles);

// The log entry for `limit`: "open files: soft limit 4096 (raised from 256;
// hard limit 65536)", or "... 4096 (hard limit unlimited)" when unchanged.
std::string DescribeDescriptorLimit(const DescriptorLimit& limit);

}  // namespace corvane
