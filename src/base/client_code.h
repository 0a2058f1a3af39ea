// The program on the other end of a connection, as the helper takes it at
// accept, and the requirements a user approves programs by.
//
// On macOS a requirement is a code-signing requirement in the system's own
// language (`identifier "com.example.app" and anchor apple generic`),
// checked against the peer's audit token, which the kernel recorded for the
// connection (LOCAL_PEERTOKEN). Elsewhere it is `sha256:HEX`, the digest of
// the peer's executable, read through a descriptor opened at accept
// (/proc/PID/exe) and confirmed to belong to the process that connected.
// Both are taken at accept, never looked up later by a pid that may by
// then name another process.
//
// What a digest proves: the connected process runs that executable. What
// it does not: an interpreter's digest approves every script it runs, and
// a process that a program of the user's has debugged or injected code
// into is still approved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process_identity.h"

namespace corvane {

// A requirement as the user wrote it, checked once at start.
struct ClientRequirement {
  std::string text;
};

// Whether `text` is a requirement this platform can check; the error says
// what is wrong with it.
Result<ClientRequirement> ParseClientRequirement(std::string_view text);

// What was taken of a connection's peer at accept.
class ClientCode {
 public:
  virtual ~ClientCode() = default;
  // Whether the peer's code meets `requirement`.
  virtual bool Meets(const ClientRequirement& requirement) const = 0;
  // The identity that was checked, for the log ("sha256:…", or the code's
  // signing identifier); the reason when it could not be told.
  virtual std::string Describe() const = 0;
};

// The code of the peer of the accepted connection `fd`, whose process is
// `process` (read at accept). Never null: a peer whose code cannot be told
// meets no requirement.
std::shared_ptr<const ClientCode> TakeClientCode(int fd, const ProcessIdentity& process);

}  // namespace corvane
