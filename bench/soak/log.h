// Reading the server's log: one entry per engine operation, and nothing else.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "soak/requests.h"

namespace soak {

struct LogReport {
  std::array<long, kKinds> entries{};  // engine operations logged, by kind
  long listening = 0;                  // "unix listening at: " entries
  std::vector<std::string> unexpected;
};

// Sorts every line of the log: the listening entry, an engine operation's
// entry with the lines that continue it, or something unexpected (an accept
// error, a worker that could not start, a sanitizer's report).
LogReport ReadLog(const std::string& log, const std::string& sock);

}  // namespace soak
