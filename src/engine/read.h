// Finding the network services and reading their settings: every read of
// the engine runs here, through the engine's runner.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/command_runner.h"
#include "engine/proxy_config.h"
#include "engine/interfaces.h"
#include "engine/snapshot.h"
#include "engine/tool_options.h"

namespace corvane {

// What an engine operation needs from outside: the runner through which it
// reaches networksetup, and where the machine's interfaces come from.
struct Engine {
  std::shared_ptr<CommandRunner> runner;
  InterfaceLister interfaces = ListInterfaces;
};

// The real engine: children found through PATH, each invocation limited to
// `limit`, and the system's interfaces.
Engine ProcessEngine(std::chrono::milliseconds limit = kDefaultInvocationLimit);

// Service names to act on: every service `-listnetworkserviceorder` lists,
// or with `only_active` those whose interface is up, running and addressed.
// Never succeeds empty.
Result<std::vector<std::string>> getNetworkServices(const Engine& engine, bool only_active);

// Every service name `-listallnetworkservices` prints, in its order, the
// disabled marker removed.
Result<std::vector<std::string>> ListServiceNames(const Engine& engine);

// The settings of one service as read: every field asked for, and the
// failure of each read that failed (that field then keeps its zero value).
struct ServiceReading {
  ServiceSettings settings;  // its Error holds the first failure's text
  std::array<std::optional<Error>, 6> failed;
  // The same reads as the status record shows them: a kind's address as
  // host:port after cleaning (whatever its port says), the URL only while
  // automatic configuration is on; a failed read leaves its part off.
  ProxyConfig status;

  const std::optional<Error>& Failure(Field field) const { return failed[static_cast<int>(field)]; }
};

// Reads `fields` of every service in `services`: one invocation a field and
// service, all at once. The readings in the order of `services`.
std::vector<ServiceReading> ReadServices(const Engine& engine, const std::vector<std::string>& services,
                                         FieldSet fields);

// The settings of `device`, or of the first discovered service.
Result<ProxyConfig> QueryProxySettings(const Engine& engine, const std::string& device, bool only_active);

// Every listed service with all its settings. Fails only when the listing
// fails.
Result<Snapshot> QueryAllServices(const Engine& engine);

}  // namespace corvane
