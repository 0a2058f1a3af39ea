/*
 * Reads requirement texts from a file, parses texts into a policy, and asks whether a peer's code
 * meets one of them. An empty policy approves everyone, so a file that cannot be read or a text
 * that cannot be parsed is an error, not an absence of requirements.
 */
#include "server/client_policy.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/state_dir.h"
#include "base/text.h"
#include "server/log.h"

namespace corvane {

namespace {

// The most a file of requirements may hold: each is a line of some hundred
// bytes.
constexpr std::size_t kMaxRequirementsBytes = 64 * 1024;

}  // namespace

Result<std::vector<std::string>> ReadClientRequirements(const std::string& path) {
  const std::filesystem::path file(path);
  if (!file.has_filename()) return Fail(fmt::format("--allow-clients-file: {}: not a file", path));
  // A bare name has no parent path, so its folder is the working directory.
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
  Result<StateDir> dir = StateDir::Open(folder);
  if (!dir) return std::unexpected(Error::Wrap("--allow-clients-file: ", dir.error()));
  Result<std::optional<std::string>> text = dir->Read(file.filename().string(), kMaxRequirementsBytes);
  if (!text) return std::unexpected(Error::Wrap("--allow-clients-file: ", text.error()));
  std::vector<std::string> requirements;
  if (*text) {
    std::string_view rest = **text;
    while (!rest.empty()) {
      // The last line needs no newline: find then gives npos, substr takes all that is left and
      // rest becomes empty. "a\n#b\nc" yields a and c.
      const std::size_t end = rest.find('\n');
      std::string_view line = TrimSpace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && !line.starts_with('#')) requirements.emplace_back(line);
    }
  }
  if (requirements.empty())
    LogPrint(fmt::format("clients: {} {}: every client that may connect may change the settings", path,
                         *text ? "holds no requirement" : "does not exist"));
  return requirements;
}

Result<ClientPolicy> ClientPolicy::Parse(const std::vector<std::string>& texts) {
  ClientPolicy policy;
  for (const std::string& text : texts) {
    Result<ClientRequirement> requirement = ParseClientRequirement(text);
    // Skipping a bad text instead could leave the list empty, and Approves would then let everyone
    // through.
    if (!requirement) return std::unexpected(requirement.error());
    policy.requirements_.push_back(std::move(*requirement));
  }
  return policy;
}

bool ClientPolicy::Approves(const PeerInfo& peer, std::string_view route) const {
  if (requirements_.empty()) return true;
  // Meeting one requirement is enough; a peer whose code could not be taken meets none and falls
  // through to the refusal.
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
