// Where the server keeps its state when not told, on systems that follow the
// XDG base directories (Linux, the BSDs).
#include <cstdlib>
#include <string>

#include "base/platform.h"

namespace corvane::platform {

std::string DefaultStateDir() {
  const char* home = std::getenv("HOME");
  const bool has_home = home != nullptr && home[0] == '/';
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/corvane";
  if (has_home) return std::string(home) + "/.local/state/corvane";
  return "/var/lib/corvane";
}

}  // namespace corvane::platform
