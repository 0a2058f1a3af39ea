#include "server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/platform.h"
#include "server/fs.h"
#include "server/keeper.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/route.h"
#include "server/unix_listener.h"

namespace corvane {
namespace {

// The one running HTTP server of the process, or none. Starts are not
// meant to overlap; the mutex only makes the hand-over between the thread
// that serves and the thread that starts the next server well-defined.
std::mutex currentServerMu;
std::shared_ptr<HttpServer> currentServer;

void SetCurrentServer(std::shared_ptr<HttpServer> server) {
  std::lock_guard<std::mutex> lock(currentServerMu);
  currentServer = std::move(server);
}

std::shared_ptr<HttpServer> TakeCurrentServer() {
  std::lock_guard<std::mutex> lock(currentServerMu);
  return std::move(currentServer);
}

// Removes the directory entry at `path` whatever its kind, without
// following a symbolic link; a directory is refused. Nothing there is fine.
Status RemoveEntry(const std::string& path) {
  int err = 0;
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    err = errno;
  }
  if (err == 0) return {};
  return std::unexpected(Error::Wrap("unlink error: ", Error::FromErrno(ErrnoText(err), err)));
}

}  // namespace

Status Start(const std::string& path) { return startServer(path, StartUnix); }

Status Start(const std::string& path, const std::string& stateDir) {
  return startServer(path, [&stateDir](const std::string& p) {
    std::shared_ptr<Keeper> keeper = Keeper::Open(stateDir.empty() ? platform::DefaultStateDir() : stateDir);
    keeper->Resume();
    return StartUnixKeeping(p, std::move(keeper));
  });
}

Status startServer(const std::string& path, const ListenFunc& listen) {
  if (std::shared_ptr<HttpServer> old = TakeCurrentServer()) old->Close();
  if (path.empty()) return {};
  if (Status made = ensureDirExists(DirPart(path)); !made) return made;
  if (Status removed = RemoveEntry(path); !removed) return removed;
  return listen(path);
}

Status ensureDirExists(const std::string& dir) {
  struct stat st;
  // A path with a NUL in it cannot even be asked about: not "missing".
  if (dir.find('\0') != std::string::npos) return {};
  if (stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  if (Status made = MakeDirs(dir, 0755); !made)
    return std::unexpected(Error::Wrap("directory creation error: ", made.error()));
  return {};
}

Status StartUnix(const std::string& path) { return StartUnixKeeping(path, nullptr); }

Status StartUnixKeeping(const std::string& path, std::shared_ptr<Keeper> keeper) {
  Result<std::unique_ptr<UnixListener>> listener = UnixListener::Listen(path);
  if (!listener) return std::unexpected(Error::Wrap("unix listen error: ", listener.error()));
  (void)(*listener)->OpenToAllUsers();  // a socket left with the umask's bits still serves its owner
  LogPrint("unix listening at: " + path);
  auto table = std::make_shared<const Router>(router(std::move(keeper)));
  HttpService service{[table](Reply& w, const HttpRequest& r) { (*table)(w, r); },
                      [table](const HttpRequest& r) { return table->Immediate(r); }};
  Result<std::shared_ptr<HttpServer>> server = HttpServer::Create(std::move(*listener), std::move(service));
  if (!server) return std::unexpected(server.error());
  SetCurrentServer(*server);
  return (*server)->Serve();
}

}  // namespace corvane
