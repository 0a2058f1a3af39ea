// The simulated machine: its network services, in service order, and the
// proxy settings of each, with the text form kept in the state file.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// What an invocation does with the machine: reads it, or may change it.
enum class Access { kRead, kWrite };

// The three manual proxy kinds, in the order the tool lists them.
enum Kind { kWeb = 0, kSecureWeb = 1, kSocks = 2, kKindCount = 3 };

struct ManualProxy {
  bool enabled = false;
  std::string server{};
  int port = 0;
  bool authenticated = false;
};

struct Service {
  std::string name{};
  std::string device{};  // empty: the service has no device (a VPN, say)
  // The hardware port the service is on; empty: a port of the service's own
  // name, as every service of a new state has.
  std::string port{};
  bool disabled = false;
  std::array<ManualProxy, kKindCount> proxies{};
  std::optional<std::string> auto_proxy_url{};  // none prints as (null)
  bool auto_proxy_enabled = false;
  bool discovery = false;
  std::vector<std::string> bypass{};
};

struct Machine {
  std::vector<Service> services;

  // The service named exactly `name`, or null.
  Service* Find(std::string_view name);
};

// The hardware port `service` is on, as -listnetworkserviceorder prints it.
std::string_view PortOf(const Service& service);

// The state file's text form: a header line, then one line per field, every
// value percent-escaped so that any bytes round-trip.
std::string Serialize(const Machine& machine);
std::expected<Machine, std::string> Parse(std::string_view text);

// Services from a `Name=device;*Disabled=;...` list. Empty entries are
// skipped, a later entry with a name already seen is dropped, and an entry
// without `=` has no device.
std::vector<Service> ParseServiceList(std::string_view list);

}  // namespace sim
