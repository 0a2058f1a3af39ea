#include "server/keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/platform.h"
#include "engine/corvane.h"
#include "engine/restore.h"
#include "server/fs.h"
#include "server/log.h"
#include "server/worker.h"

namespace corvane {
namespace {

constexpr const char* kFileName = "kept.json";

std::unexpected<Error> SysFail(const std::string& what, int err) {
  return std::unexpected(Error::FromErrno(what + ": " + ErrnoText(err), err));
}

// Writes `text` to `path` so that a reader finds the old file or the new
// one, never a part: a temporary file of mode 0600, synced, then renamed
// over the old one, and the directory synced.
Status WriteAtomically(const std::string& dir, const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SysFail("open " + temp, errno);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      unlink(temp.c_str());
      return SysFail("write " + temp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return SysFail("fsync " + temp, err);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return SysFail("rename " + temp, err);
  }
  if (const int dfd = open(dir.c_str(), O_RDONLY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysFail("open " + path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return SysFail("read " + path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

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

std::shared_ptr<Keeper> Keeper::Open(std::string dir) {
  std::shared_ptr<Keeper> keeper(new Keeper(std::move(dir)));
  if (keeper->dir_.empty()) return keeper;
  const std::string path = keeper->FilePath();
  Result<std::string> text = ReadFile(path);
  if (!text && text.error().IsNotExist()) return keeper;
  Result<Snapshot> kept = text ? ParseSnapshot(*text) : std::unexpected(text.error());
  if (kept) {
    keeper->kept_ = std::move(*kept);
    return keeper;
  }
  // Never restored from: what it holds cannot be trusted to be the user's.
  const std::string aside = fmt::format("{}.bad-{}", path, std::time(nullptr));
  const bool moved = rename(path.c_str(), aside.c_str()) == 0;
  LogPrint(fmt::format("kept settings: cannot use {}: {}; {}", path, kept.error().text(),
                       moved ? "set aside as " + aside : "cannot set it aside: " + ErrnoText(errno)));
  return keeper;
}

std::string Keeper::FilePath() const { return dir_ + "/" + kFileName; }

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
  if (dir_.empty()) return;
  const std::string path = FilePath();
  if (kept_.Services.empty() && !kept_.Hold) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      LogPrint(fmt::format("kept settings: cannot remove {}: {}", path, ErrnoText(errno)));
    return;
  }
  struct stat st;
  Status saved;
  if (stat(dir_.c_str(), &st) != 0) saved = MakeDirs(dir_, 0700);
  if (saved) saved = WriteAtomically(dir_, path, ToJson(kept_, JsonWriter::Style::kCompact) + "\n");
  // The snapshot stays kept in memory; only a restart would lose it.
  if (!saved) LogPrint("kept settings: cannot save: " + saved.error().text());
}

}  // namespace corvane
