#include "server/client_policy.h"

#include <fmt/format.h>

#include "base/text.h"
#include "server/log.h"

namespace corvane {

Result<ClientPolicy> ClientPolicy::Parse(const std::vector<std::string>& texts) {
  ClientPolicy policy;
  for (const std::string& text : texts) {
    Result<ClientRequirement> requirement = ParseClientRequirement(text);
    if (!requirement) return std::unexpected(requirement.error());
    policy.requirements_.push_back(std::move(*requirement));
  }
  return policy;
}

bool ClientPolicy::Approves(const PeerInfo& peer, std::string_view route) const {
  if (requirements_.empty()) return true;
  if (peer.code)
    for (const ClientRequirement& requirement : requirements_)
      if (peer.code->Meets(requirement)) return true;
  LogPrint(fmt::format("http: refused {} from pid {} (uid {}): {} meets no --allow-client requirement", route,
                       peer.process ? std::to_string(peer.process->pid) : "unknown",
                       peer.uid ? std::to_string(*peer.uid) : "unknown",
                       peer.code ? peer.code->Describe() : "its code could not be taken"));
  return false;
}

}  // namespace corvane
