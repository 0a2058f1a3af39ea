// Which clients may change the settings. Without requirements, every
// client that may connect (as today); with some, only one whose code,
// taken at accept (base/client_code.h), meets one of them. The reading
// routes stay open to whoever may connect.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/client_code.h"
#include "server/http.h"

namespace corvane {

// The requirements in the file `path`: one a line, blanks around it
// dropped; empty lines and lines that begin with '#' say nothing. The file
// is read only from a folder, and as a file, that no other user can change
// (base/state_dir.h). A missing file holds none; that, and a file that
// holds none, is logged.
Result<std::vector<std::string>> ReadClientRequirements(const std::string& path);

class ClientPolicy {
 public:
  ClientPolicy() = default;
  // The requirements as the user gave them (--allow-client); the first
  // that this platform cannot check fails the whole.
  static Result<ClientPolicy> Parse(const std::vector<std::string>& texts);

  // Whether there are requirements: then each peer's code is taken at
  // accept.
  bool checks() const { return !requirements_.empty(); }
  // Whether the peer may change the settings. A refusal is logged with the
  // peer's pid and uid and the identity that was checked.
  bool Approves(const PeerInfo& peer, std::string_view route) const;

 private:
  std::vector<ClientRequirement> requirements_;
};

}  // namespace corvane
