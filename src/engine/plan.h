// What a change does to one service, worked out without running anything:
// the invocations, and the settings the service has once they have all
// succeeded. Pure functions, so that every change and restore can be
// tested without the tool.
#pragma once

#include <string>
#include <vector>

#include "engine/command_runner.h"
#include "engine/snapshot.h"
#include "engine/tool_options.h"

namespace corvane {

struct ServicePlan {
  std::string service;
  // Each chain's steps take effect one after another; the chains run at
  // once. Every invocation names the service.
  std::vector<InvocationChain> chains;
  ServiceSettings after;   // the service once every invocation succeeded
  FieldSet touched = 0;    // the fields the invocations set
  std::vector<std::string> notes;  // what a restore cannot put back
};

// The manual proxy at host:port on every kind, the bypass values (as
// BypassValues gives them) and automatic configuration and discovery off:
// the six invocations of a proxy change, in their order.
ServicePlan PlanProxy(const ServiceSettings& now, const std::string& host, const std::string& port,
                      const std::vector<std::string>& bypass_values);

// The three kinds off, the PAC URL set and turned on, discovery on.
ServicePlan PlanPac(const ServiceSettings& now, const std::string& url);

// Automatic configuration, discovery and the three kinds off.
ServicePlan PlanDisable(const ServiceSettings& now);

// Puts `fields` of the service back as `want` has them, changing only what
// differs from `now`. A set of a kind's server or of the PAC URL turns it
// on, so turning it off follows in the same chain.
ServicePlan PlanRestore(const ServiceSettings& want, const ServiceSettings& now, FieldSet fields);

}  // namespace corvane
