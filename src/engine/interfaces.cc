#include "engine/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

namespace corvane {

Result<InterfaceSnapshot> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(Error::FromErrno(ErrnoText(errno), errno));
  InterfaceSnapshot out;
  // getifaddrs gives one entry per interface and address; the interfaces
  // keep the order of their first entry.
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    NetInterface* iface = nullptr;
    for (NetInterface& known : out)
      if (known.Name == ifa->ifa_name) iface = &known;
    if (iface == nullptr) {
      iface = &out.emplace_back();
      iface->Name = ifa->ifa_name;
      iface->Up = (ifa->ifa_flags & IFF_UP) != 0;
      iface->Running = (ifa->ifa_flags & IFF_RUNNING) != 0;
    }
    if (ifa->ifa_addr != nullptr &&
        (ifa->ifa_addr->sa_family == AF_INET || ifa->ifa_addr->sa_family == AF_INET6))
      ++iface->Addresses;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace corvane
