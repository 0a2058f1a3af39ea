/*
 * Raises the process's soft descriptor limit and words the outcome for the log; the two halves
 * meet in DescriptorLimit, where equal `was` and `soft` mean nothing was changed.
 */
#include "server/descriptor_limit.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace corvane {
namespace {

std::string LimitText(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited") : fmt::format("{}", static_cast<unsigned long long>(value));
}

}  // namespace

Result<DescriptorLimit> RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(Error::FromErrno(fmt::format("getrlimit: {}", ErrnoText(errno)), errno));
  DescriptorLimit out{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  // With `wanted` 4096, a hard limit of 1024 gives a target of 1024, so the caller may get less
  // than it asked for without an error.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return out;
  // setrlimit sets both limits, so `rlim_max` goes back as getrlimit read it; an unprivileged
  // process could not undo a lowered one.
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(Error::FromErrno(
        fmt::format("setrlimit to {}: {}", static_cast<unsigned long long>(target), ErrnoText(errno)), errno));
  out.soft = target;
  return out;
}

std::string DescribeDescriptorLimit(const DescriptorLimit& limit) {
  if (limit.soft == limit.was)
    return fmt::format("open files: soft limit {} (hard limit {})", LimitText(limit.soft), LimitText(limit.hard));
  return fmt::format("open files: soft limit {} (raised from {}; hard limit {})", LimitText(limit.soft),
                     LimitText(limit.was), LimitText(limit.hard));
}

}  // namespace corvane
