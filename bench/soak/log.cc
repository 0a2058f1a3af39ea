#include "soak/log.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "support/log_stamp.h"

namespace soak {

LogReport ReadLog(const std::string& log, const std::string& sock) {
  static const std::array<std::pair<Kind, std::string_view>, 4> kEntries = {{
      {kStatus, "QueryProxySettings took: "},
      {kProxy, "SetProxy took: "},
      {kPac, "SetPac took: "},
      {kDisable, "DisableProxy took: "},
  }};
  LogReport report;
  std::istringstream in(log);
  std::string line;
  Kind continuing = kKinds;  // the entry whose further lines may follow
  size_t further = 0;        // its further lines seen so far
  while (std::getline(in, line)) {
    if (continuing == kProxy && further < 2 && line.starts_with(further == 0 ? "server: " : "bypass: ")) {
      ++further;
      continue;
    }
    if (continuing == kPac && further < 1 && line.starts_with("URL: ")) {
      ++further;
      continue;
    }
    continuing = kKinds;
    further = 0;
    if (support::StartsWithStamp(line)) {
      const std::string_view message = std::string_view(line).substr(support::kStampLength);
      if (message == "unix listening at: " + sock) {
        ++report.listening;
        continue;
      }
      const auto entry =
          std::find_if(kEntries.begin(), kEntries.end(), [&](const auto& e) { return message.starts_with(e.second); });
      if (entry != kEntries.end()) {
        ++report.entries[entry->first];
        continuing = entry->first;
        continue;
      }
    }
    report.unexpected.push_back(line);
  }
  return report;
}

}  // namespace soak
