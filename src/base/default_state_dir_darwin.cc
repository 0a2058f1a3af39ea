// Where the server keeps its state on macOS when not told: in Application
// Support.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

std::string DefaultStateDir() {
  const char* home = std::getenv("HOME");
  const bool has_home = home != nullptr && home[0] == '/';
  if (geteuid() == 0 || !has_home) return "/Library/Application Support/corvane";
  return std::string(home) + "/Library/Application Support/corvane";
}

}  // namespace corvane::platform
