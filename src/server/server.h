// The control server: the HTTP API served on a Unix-domain socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane {

// Serves the API on a socket at `path` until serving ends, and returns the
// error that ended it; returns at once with the error of a failed start.
// An empty path starts nothing and succeeds. A server this process already
// runs is closed first.
Status Start(const std::string& path);

// Start, with the user's own settings kept in `stateDir` (empty: the
// platform's default location). Before listening, the kept settings are
// loaded and, when the process that held them has gone, restored.
Status Start(const std::string& path, const std::string& stateDir);

// The steps of Start, for tests and for other listen operations.

// Takes a socket path; returns when listening fails or serving ends.
using ListenFunc = std::function<Status(const std::string& path)>;

// Closes the running server, if any; then, unless `path` is empty, creates
// the path's directory when missing, removes the entry at the path
// ("unlink error: ..."), and returns what `listen` returns.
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

class Keeper;
// StartUnix whose route table keeps settings in `keeper`.
Status StartUnixKeeping(const std::string& path, std::shared_ptr<Keeper> keeper);

}  // namespace corvane
