#include "server/keeper.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/platform.h"
#include "engine/corvane.h"
#include "engine/restore.h"
#include "server/log.h"
#include "server/worker.h"

namespace corvane {
namespace {

constexpr const char* kFileName = "kept.json";

// The largest kept.json read: far more than any Mac's services take, and
// little enough that a planted file cannot hold the start up.
constexpr std::size_t kMaxFileBytes = 4 << 20;

// `kind` as kept: switched off when it points at the server being set.
void KeepOffWhenOwn(KindSettings& kind, const std::string& host, const std::string& port) {
  if (!host.empty() && kind.Host == host && std::to_string(kind.Port) == port) kind.Enable = false;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One entry for a restore that a hold's end made: why, its time, and its
// error, if any, on a line of its own.
void LogRestore(const std::string& why, std::chrono::nanoseconds took, const Status& restored) {
  const std::string elapsed = FormatDuration(took);
  const std::string error = restored ? "" : restored.error().text();
  if (restored) return LogPrintln({why, "RestoreSnapshot took:", elapsed});
  LogPrintln({why, "RestoreSnapshot took:", elapsed, "\nerror:", error});
}

}  // namespace

Result<std::shared_ptr<Keeper>> Keeper::Open(const std::string& dir) {
  if (dir.empty()) return std::shared_ptr<Keeper>(new Keeper(std::nullopt));
  Result<StateDir> opened = StateDir::Open(dir);
  if (!opened) return std::unexpected(Error::Wrap("state folder error: ", opened.error()));
  std::shared_ptr<Keeper> keeper(new Keeper(std::move(*opened)));
  Result<std::optional<std::string>> text = keeper->dir_->Read(kFileName, kMaxFileBytes);
  if (text && !*text) return keeper;
  Result<Snapshot> kept = text ? ParseSnapshot(**text) : std::unexpected(text.error());
  if (kept) {
    keeper->kept_ = std::move(*kept);
    return keeper;
  }
  // Never restored from: what it holds cannot be trusted to be the user's.
  // A parse error may quote the file, so only the kind of failure is told.
  const std::string why = text ? keeper->FilePath() + ": 无效的快照" : text.error().text();
  Result<std::string> aside = keeper->dir_->SetAside(kFileName);
  LogPrint(fmt::format("kept settings: cannot use {}; {}", why,
                       aside ? "set aside as " + keeper->dir_->path() + "/" + *aside
                             : "cannot set it aside: " + aside.error().text()));
  return keeper;
}

std::string Keeper::FilePath() const { return dir_->path() + "/" + kFileName; }

void Keeper::Resume() {
  std::optional<SnapshotHold> hold;
  {
    std::lock_guard lock(mu_);
    hold = kept_.Hold;
  }
  if (!hold) return;
  std::string start;
  const pid_t pid = static_cast<pid_t>(hold->Pid);
  if (platform::ProcessStartTime(pid, &start) && start == hold->Start) {
    std::lock_guard lock(mu_);
    WatchLocked();
    return;
  }
  std::unique_lock restoring(restore_mu_);
  const auto begin = std::chrono::steady_clock::now();
  Status restored = RestoreKeptLocked();
  LogRestore(fmt::format("restore_on_exit: process {} ended while the helper was not running;", hold->Pid),
             Since(begin), restored);
}

Status Keeper::BeforeChange(const std::vector<std::string>& services, const OwnSettings& own) {
  std::shared_lock restoring(restore_mu_);
  std::vector<std::string> wanted;
  {
    std::unique_lock lock(mu_);
    // A service another change is reading now is kept by that change.
    captured_.wait(lock, [&] {
      return std::none_of(services.begin(), services.end(),
                          [&](const std::string& s) { return Contains(capturing_, s); });
    });
    for (const std::string& s : services) {
      const bool kept = std::any_of(kept_.Services.begin(), kept_.Services.end(),
                                    [&](const ServiceSettings& k) { return k.Name == s; });
      if (!kept && !Contains(wanted, s)) wanted.push_back(s);
    }
    capturing_.insert(capturing_.end(), wanted.begin(), wanted.end());
  }
  if (wanted.empty()) return {};

  std::vector<ServiceSettings> read = ReadServiceSettings(wanted);
  const auto failed = std::find_if(read.begin(), read.end(), [](const ServiceSettings& s) { return !s.Error.empty(); });
  const auto [host, port] = ParseServerString(own.server);
  std::lock_guard lock(mu_);
  for (const std::string& s : wanted) capturing_.erase(std::find(capturing_.begin(), capturing_.end(), s));
  captured_.notify_all();
  if (failed != read.end()) return Fail(failed->Error);
  for (ServiceSettings& s : read) {
    // A restore must never bring back the helper's own proxy.
    for (KindSettings* kind : {&s.Web, &s.SecureWeb, &s.Socks}) KeepOffWhenOwn(*kind, host, port);
    if (!own.url.empty() && s.PAC.URL == own.url) s.PAC.Enable = false;
    kept_.Services.push_back(std::move(s));
  }
  SaveLocked();
  return {};
}

Status Keeper::Hold(pid_t pid) {
  std::string start;
  if (pid <= 0 || !platform::ProcessStartTime(pid, &start))
    return Fail("restore_on_exit: the process on the other end of the connection cannot be identified");
  std::lock_guard lock(mu_);
  if (kept_.Hold && kept_.Hold->Pid == pid && kept_.Hold->Start == start) return {};
  kept_.Hold = SnapshotHold{pid, start};
  SaveLocked();
  WatchLocked();
  return {};
}

void Keeper::EndHold() {
  std::lock_guard lock(mu_);
  StopWatchLocked();
  if (kept_.Hold) {
    kept_.Hold.reset();
    SaveLocked();
  }
}

void Keeper::StopWatchLocked() {
  ++generation_;
  // Closing the pipe's write end wakes its reader (a write could raise
  // SIGPIPE once the watcher has gone).
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void Keeper::WatchLocked() {
  StopWatchLocked();
  int fds[2];
  if (platform::OpenPipe(fds) != 0) {
    LogPrint("restore_on_exit: cannot watch process " + std::to_string(kept_.Hold->Pid) + ": " + ErrnoText(errno));
    return;
  }
  wake_fd_ = fds[1];
  const unsigned long generation = generation_;
  const SnapshotHold hold = *kept_.Hold;
  auto self = shared_from_this();
  Status started = StartWorker([self, generation, hold, wait_fd = fds[0]] {
    const bool ended = platform::WaitForProcessEnd(static_cast<pid_t>(hold.Pid), hold.Start, wait_fd);
    close(wait_fd);
    if (ended) self->HolderEnded(generation, hold.Pid);
  });
  if (!started) {
    close(fds[0]);
    LogPrint("restore_on_exit: cannot watch process " + std::to_string(hold.Pid) + ": " + started.error().text());
  }
}

void Keeper::HolderEnded(unsigned long generation, long long pid) {
  std::unique_lock restoring(restore_mu_);
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;  // replaced or ended meanwhile
  }
  const auto begin = std::chrono::steady_clock::now();
  Status restored = RestoreKeptLocked();
  LogRestore(fmt::format("restore_on_exit: process {} ended;", pid), Since(begin), restored);
}

Status Keeper::RestoreKept() {
  std::unique_lock restoring(restore_mu_);
  return RestoreKeptLocked();
}

Status Keeper::RestoreKeptLocked() {
  EndHold();
  Snapshot kept;
  {
    std::lock_guard lock(mu_);
    kept = kept_;
  }
  if (kept.Services.empty()) return {};
  std::vector<std::string> unfinished;
  Status restored = RestoreSnapshot(kept, &unfinished);
  std::lock_guard lock(mu_);
  // What a later change kept meanwhile stays, and so does what failed.
  std::erase_if(kept_.Services, [&](const ServiceSettings& s) {
    return !Contains(unfinished, s.Name) &&
           std::any_of(kept.Services.begin(), kept.Services.end(), [&](const ServiceSettings& k) { return k.Name == s.Name; });
  });
  SaveLocked();
  return restored;
}

void Keeper::SaveLocked() {
  if (!dir_) return;
  if (kept_.Services.empty() && !kept_.Hold) {
    if (Status removed = dir_->Remove(kFileName); !removed)
      LogPrint("kept settings: cannot remove: " + removed.error().text());
    return;
  }
  Status saved = dir_->WriteAtomically(kFileName, ToJson(kept_, JsonWriter::Style::kCompact) + "\n");
  // The snapshot stays kept in memory; only a restart would lose it.
  if (!saved) LogPrint("kept settings: cannot save: " + saved.error().text());
}

}  // namespace corvane
