// The control server: the HTTP API served on a Unix-domain socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "engine/read.h"
#include "server/access.h"

namespace corvane {

// Who may use the socket.
struct ServerOptions {
  // Empty: every local user (the socket gets the bits 0666). A group's
  // name: root and the group's members only (the socket belongs to the
  // group with the bits 0660, and every connection's peer is checked).
  std::string group;
  // Whether the user's own settings are kept before the server's first
  // change to a service, and restored on request or when the client that
  // asked for it ends; they are kept in `state_dir` (empty: the platform's
  // default location). Before listening, the kept settings are loaded and,
  // when the process that held them has gone, restored.
  bool keep_settings = false;
  std::string state_dir;
  // How long one networksetup invocation may take before it is killed and
  // fails.
  std::chrono::milliseconds tool_timeout = kDefaultInvocationLimit;
  // What a guarded hold and the event stream watch for changes: the
  // system's network preferences, unless given; and how often they read the
  // settings when the file shows nothing.
  std::string watch_file;
  std::chrono::milliseconds check_every = std::chrono::seconds(60);
  // Whether SIGTERM and SIGINT give each event stream its last event
  // before they end the process (stop_signals.h): for the process that
  // is the helper, which has blocked them before starting any thread.
  bool stop_signals = false;
  // Requirements a client must meet to change the settings (one of them;
  // server/client_policy.h). Empty: every client that may connect.
  std::vector<std::string> allow_clients;
  // A file of more such requirements (ReadClientRequirements), read at
  // start; empty: none.
  std::string allow_clients_file;
};

// Serves the API on a socket at `path` until serving ends, and returns the
// error that ended it; returns at once with the error of a failed start.
// An empty path starts nothing and succeeds. A server this process already
// runs is closed first. An unknown group fails before anything is done.
Status Start(const std::string& path, const ServerOptions& options = {});

// The steps of Start, for tests and for other listen operations.

// Takes a socket path; returns when listening fails or serving ends.
using ListenFunc = std::function<Status(const std::string& path)>;

// Closes the running server, if any; then, unless `path` is empty, creates
// the path's directory when missing, refuses a directory that someone other
// than root and this process's user could change ("socket folder error:
// bad ownership or modes for folder ...": base/state_dir.h; a sticky one of
// root's passes), removes the entry at the path ("unlink error: ..."), and
// returns what `listen` returns.
Status startServer(const std::string& path, const ListenFunc& listen);

// Creates `dir` and its missing parents with the bits 0755 (less the
// process's mask) when it does not exist ("directory creation error: ...").
// Any other state of `dir` is left to the listen step to report.
Status ensureDirExists(const std::string& dir);

// Listens at `path` ("unix listen error: ..."), opens the socket file to
// every local user, logs "unix listening at: <path>", and serves the route
// table until the server is closed ("http: Server closed") or accepting
// fails for good.
Status StartUnix(const std::string& path);

// Listens at `path` as StartUnix does, with the socket opened to `group`
// alone when it is not null (root and the group's members are served,
// anyone else is closed at once and logged; a socket that cannot be given
// to the group ends the start), and with the route table running every
// change over `engine` and through `ledger` when it is not null.
// GET /events streams `feed` when it is not null.
// With `policy`, only the clients it approves may change the settings.
class Ledger;
class EventFeed;
class ClientPolicy;
Status ListenAndServe(const std::string& path, const GroupAccess* group, Engine engine,
                      std::shared_ptr<Ledger> ledger, std::shared_ptr<EventFeed> feed = nullptr,
                      std::shared_ptr<const ClientPolicy> policy = nullptr);

}  // namespace corvane
