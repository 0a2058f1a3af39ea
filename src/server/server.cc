#include "server/server.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/folder_acl.h"
#include "base/platform.h"
#include "base/state_dir.h"
#include "server/client_policy.h"
#include "server/descriptor_limit.h"
#include "server/fs.h"
#include "ledger/ledger.h"
#include "events/event_feed.h"
#include "server/stop_signals.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/route.h"
#include "server/unix_listener.h"

namespace corvane {
namespace {

// The one running HTTP server of the process, or none. Starts are not
// meant to overlap; the mutex only makes the hand-over between the thread
// that serves and the thread that starts the next server well-defined.
std::mutex current_server_mu;
std::shared_ptr<HttpServer> currentServer;

void SetCurrentServer(std::shared_ptr<HttpServer> server) {
  std::lock_guard<std::mutex> lock(current_server_mu);
  currentServer = std::move(server);
}

std::shared_ptr<HttpServer> TakeCurrentServer() {
  std::lock_guard<std::mutex> lock(current_server_mu);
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

// The socket's folder must be one that no one else can change (a sticky
// folder of root's, like /tmp, will do): whoever could would swap the
// socket file, or the folder, for something else. A path whose folder is
// missing or not a folder is left for the next steps to report as ever.
Status CheckSocketFolder(const std::string& dir) {
  struct stat st;
  if (dir.find('\0') != std::string::npos || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (Status safe = CheckOwnedFolder(dir, true); !safe)
    return std::unexpected(Error::Wrap("socket folder error: ", safe.error()));
  return {};
}

}  // namespace

Status Start(const std::string& path, const ServerOptions& options) {
  std::optional<GroupAccess> group;
  if (!options.group.empty()) {
    Result<GroupAccess> found = LookUpGroup(options.group);
    if (!found) return std::unexpected(std::move(found.error()));
    group = std::move(*found);
  }
  std::vector<std::string> requirements = options.allow_clients;
  if (!options.allow_clients_file.empty()) {
    Result<std::vector<std::string>> more = ReadClientRequirements(options.allow_clients_file);
    if (!more) return std::unexpected(std::move(more.error()));
    requirements.insert(requirements.end(), more->begin(), more->end());
  }
  Result<ClientPolicy> policy = ClientPolicy::Parse(requirements);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto shared_policy = std::make_shared<const ClientPolicy>(std::move(*policy));
  return startServer(path, [&](const std::string& p) {
    Engine engine = ProcessEngine(options.tool_timeout);
    EventFeedOptions following;
    following.engine = engine;
    if (!options.watch_file.empty()) following.watch.path = options.watch_file;
    following.watch.check_every = options.check_every;
    following.log = [](std::string_view message) { LogPrint(message); };
    std::shared_ptr<EventFeed> feed = EventFeed::Create(std::move(following));
    // Stopped by a signal, the helper first gives each event stream its
    // last event, which takes a write on each connection's loop.
    if (options.stop_signals)
      if (Status waiting = WaitForStopSignal([feed] { feed->Stop(); }, std::chrono::milliseconds(200)); !waiting)
        return waiting;
    std::shared_ptr<Ledger> ledger;
    if (options.keep_settings) {
      LedgerOptions kept;
      kept.dir = options.state_dir.empty() ? platform::DefaultStateDir() : options.state_dir;
      kept.engine = engine;
      kept.log = [](std::string_view message) { LogPrint(message); };
      kept.escape = [](std::string_view text) { return LogText(text); };
      if (!options.watch_file.empty()) kept.watch_file = options.watch_file;
      kept.guard_check = options.check_every;
      kept.notify = [feed](const LedgerEvent& event) { feed->Notice(event); };
      // The tests have every save checked.
      kept.check_invariants = std::getenv("CORVANE_CHECK_LEDGER") != nullptr;
      Result<std::shared_ptr<Ledger>> opened = Ledger::Open(std::move(kept));
      if (!opened) return Status(std::unexpected(std::move(opened.error())));
      ledger = std::move(*opened);
      // What holders that ended while the helper was away set goes back
      // first, each invocation within the time limit.
      ledger->Resume();
    }
    // Once every folder has passed, before the first client: each
    // connection takes a descriptor.
    if (Result<DescriptorLimit> limit = RaiseDescriptorLimit())
      LogPrint(DescribeDescriptorLimit(*limit));
    else
      LogPrint("open files: the soft limit stays: " + limit.error().text());
    Status served = ListenAndServe(p, group ? &*group : nullptr, std::move(engine), ledger, feed, shared_policy);
    if (ledger) ledger->Stop();
    feed->Stop();
    return served;
  });
}

Status startServer(const std::string& path, const ListenFunc& listen) {
  if (std::shared_ptr<HttpServer> old = TakeCurrentServer()) old->Close();
  if (path.empty()) return {};
  if (Status made = ensureDirExists(DirPart(path)); !made) return made;
  if (Status safe = CheckSocketFolder(DirPart(path)); !safe) return safe;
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

Status ListenAndServe(const std::string& path, const GroupAccess* group, Engine engine,
                      std::shared_ptr<Ledger> ledger, std::shared_ptr<EventFeed> feed,
                      std::shared_ptr<const ClientPolicy> policy) {
  // A daemon outlives whoever reads its log: once that reader has gone, a
  // log write fails with EPIPE and is dropped instead of ending the process.
  // (Writes to client sockets never raise the signal; children start with
  // the default action again.)
  std::signal(SIGPIPE, SIG_IGN);
  Result<std::unique_ptr<UnixListener>> listener = UnixListener::Listen(path, group ? 0660 : 0666);
  if (!listener) return std::unexpected(Error::Wrap("unix listen error: ", listener.error()));
  // Narrowed on purpose: a socket the group cannot reach is no start.
  if (group)
    if (Status opened = (*listener)->OpenToGroup(*group); !opened) return opened;
  if (policy && policy->checks()) (*listener)->TakeClientCodes();
  LogPrint("unix listening at: " + LogText(path));
  auto table = std::make_shared<const Router>(
      router(std::move(engine), std::move(ledger), std::move(feed), std::move(policy)));
  HttpService service{[table](const HttpRequest& r) { return table->Resolve(r); }};
  Result<std::shared_ptr<HttpServer>> server = HttpServer::Create(std::move(*listener), std::move(service));
  if (!server) return std::unexpected(server.error());
  SetCurrentServer(*server);
  return (*server)->Serve();
}

Status StartUnix(const std::string& path) { return ListenAndServe(path, nullptr, ProcessEngine(), nullptr); }

}  // namespace corvane
