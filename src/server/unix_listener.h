// A listening Unix-domain stream socket bound at a path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process_identity.h"
#include "server/access.h"

namespace corvane {

class UnixListener {
 public:
  // Binds a socket at `path` and listens. The socket file is made with the
  // bits `bits`, whatever the process's mask: its bits are never changed
  // afterwards through its path, which someone may have swapped for a link
  // by then. Errors read "listen unix <path>: <call>: <system message>".
  static Result<std::unique_ptr<UnixListener>> Listen(const std::string& path, mode_t bits = 0666);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Gives the socket file to `group` (by a call that never follows a
  // symbolic link, and only while the entry is still the socket file this
  // listener made), and from then on accepts only connections whose peer
  // the group admits (server/access.h). Listen with the bits 0660 for it.
  Status OpenToGroup(const GroupAccess& group);

  // A connection taken from the listener: its descriptor (blocking, closed
  // on exec), and its peer as the kernel told it right then (ReadPeerInfo).
  // That is the one time the peer is read: on Linux the pid is the process
  // that connected, on macOS the last one to use the peer's socket
  // (base/platform.h), which only gets further from the connecting one.
  struct Accepted {
    int fd = -1;
    PeerInfo peer;
  };

  // From now on, take each peer's code at accept too, for the server's
  // check of its clients.
  void TakeClientCodes() { take_client_codes_ = true; }

  // Accepts one connection without blocking (EAGAIN when none waits).
  // Errors read "accept unix <path>: accept: <system message>" and keep
  // their errno; a peer refused by the group is closed at once and gives
  // ECONNABORTED, as a client that left before it was taken would.
  Result<Accepted> Accept() const;

  // Closes the socket and removes its file, unless the entry at the path is
  // no longer the file this listener created. Safe to call twice.
  void Close();

  int fd() const { return fd_; }
  // The address as the caller gave it.
  const std::string& path() const { return path_; }

 private:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;

  std::optional<GroupAccess> group_;  // who may connect, when narrowed
  bool take_client_codes_ = false;
  dev_t dev_ = 0;  // identity of the socket file created by bind
  ino_t ino_ = 0;
  bool have_identity_ = false;
};

}  // namespace corvane
