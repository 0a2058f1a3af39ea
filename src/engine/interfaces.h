// A snapshot of the machine's network interfaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane {

struct NetInterface {
  std::string Name;
  bool Up = false;
  bool Running = false;
  int Addresses = 0;  // IPv4 and IPv6 addresses; link-layer entries are none
};

using InterfaceSnapshot = std::vector<NetInterface>;
using InterfaceLister = std::function<Result<InterfaceSnapshot>()>;

// The interfaces in the system's order, from getifaddrs.
Result<InterfaceSnapshot> ListInterfaces();

}  // namespace corvane
