// Starting a program for the tests and benchmarks: the one posix_spawn
// set-up they share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Where one of a child's standard streams goes: a descriptor of ours, or
// else a file opened with `flags` (by default the null device).
struct Stdio {
  int fd = -1;
  std::string path = "/dev/null";
  int flags = O_RDWR;

  static Stdio Descriptor(int fd) { return {fd, "", 0}; }
  static Stdio File(std::string path, int flags) { return {-1, std::move(path), flags}; }
};

struct SpawnSpec {
  explicit SpawnSpec(std::vector<std::string> args) : argv(std::move(args)) {}

  std::vector<std::string> argv;                // argv[0] is a path: no PATH search
  std::optional<std::vector<std::string>> env;  // NAME=VALUE entries; none: this process's own
  Stdio in, out, err;                           // the null device unless said otherwise
};

// Starts a child with default signal handling and nothing blocked, whatever
// this process ignores or blocks (the tests ignore SIGPIPE), and only the
// descriptors `child` names. Returns its pid, or the errno value of the step
// that failed.
std::expected<pid_t, int> Spawn(const SpawnSpec& child);

// Waits for the child `pid`, again after a signal; its wait status, or -1.
int WaitFor(pid_t pid);

// Runs a program to its end with its output on the null device, for the
// end-to-end benchmarks. Returns the wall time in seconds; a program that
// cannot start ends this one, since no figure would mean anything.
double RunQuietly(const std::vector<std::string>& argv);

}  // namespace support
