// The invocation log named by NETWORKSETUP_SIM_LOG: one JSON object a line,
//   {"args":[...],"start":NS,"end":NS,"status":N}
// with "signal":"KILL" added (and status 137) for an invocation ended by SIGKILL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// Wall-clock nanoseconds since the epoch.
int64_t NowNs();

// `s` as a JSON string: valid UTF-8 kept, each byte that is not part of
// valid UTF-8 written as \ufffd.
std::string JsonString(std::string_view s);

// Appends the invocation's line with a single write, so lines of concurrent
// invocations never interleave. Does nothing when the log is not asked for.
void AppendLog(std::span<const std::string> args, int64_t start, int status, bool killed);

}  // namespace sim
