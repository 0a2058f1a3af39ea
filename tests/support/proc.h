// What a process holds, as Linux's /proc shows it, for the tests and
// benchmarks that watch the server's descriptors, threads and memory.
#pragma once

#include <sys/types.h>

#include <vector>

namespace support {

// Each figure is -1 where it cannot be read (no /proc, or no such process).
struct ProcessLevel {
  long fds = -1, threads = -1, rss_kib = -1;
};

ProcessLevel SampleProcess(pid_t pid);

// The threads of `pid` alone: cheaper than a whole sample, for watching a
// process while it works.
long CountThreads(pid_t pid);

// The CPU time `pid` has taken, with that of the children it has waited
// for, in seconds; -1 where it cannot be read.
double CpuSeconds(pid_t pid);

// The processes whose parent is `pid`, zombies included.
std::vector<pid_t> ChildrenOf(pid_t pid);

}  // namespace support
