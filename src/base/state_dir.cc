#include "base/state_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "base/folder_acl.h"
#include "base/platform.h"

namespace corvane {
namespace {

// More links than this on one path is a loop, as the kernel counts too.
constexpr int kMaxLinks = 40;

std::unexpected<Error> SysFail(const std::string& what, int err) {
  return std::unexpected(Error::FromErrno(what + ": " + ErrnoText(err), err));
}

bool Trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string TrustedOwners() {
  const uid_t euid = geteuid();
  return euid == 0 ? "root" : fmt::format("root or uid {}", euid);
}

std::string ChownFix(const std::string& what, bool link) {
  const uid_t euid = geteuid();
  return fmt::format("chown {}{} {}", link ? "-h " : "", euid == 0 ? std::string("root") : std::to_string(euid), what);
}

// The refusal of `what` (a folder or a link), found on the way to `given`.
std::unexpected<Error> Refuse(const std::string& given, std::string_view noun, const std::string& what,
                              const std::string& why, const std::string& fix) {
  std::string text = fmt::format("bad ownership or modes for {} {}", noun, what);
  if (what != given) text += " (on the way to " + given + ")";
  return Fail(fmt::format("{}: {}; fix: {}", text, why, fix));
}

// Whether the folder `dir` whose status is `st` is one no one else can
// change: owned by root or us, and writable by no one else unless sticky
// and root's (where `sticky_ok`).
Status CheckFolderStat(const std::string& given, const std::string& dir, const struct stat& st, bool sticky_ok) {
  if (!Trusted(st.st_uid))
    return Refuse(given, "folder", dir, fmt::format("owned by uid {}, not by {}", st.st_uid, TrustedOwners()),
                  ChownFix(dir, false));
  const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_root = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if (open_to_others && !(sticky_ok && sticky_root))
    return Refuse(given, "folder", dir,
                  fmt::format("writable by group or others (bits {:04o})", st.st_mode & 07777), "chmod go-w " + dir);
  // An ACL entry can let another user write where the bits do not.
  Result<std::optional<std::string>> writer = platform::FolderAclWriter(dir);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (*writer)
    return Refuse(given, "folder", dir, fmt::format("an ACL entry lets {} write to it", **writer),
                  fmt::format("remove the entry (ls -led {} lists the entries, chmod -a# INDEX {} removes one)", dir,
                              dir));
  return {};
}

// The elements of `path` in order; empty ones dropped.
std::deque<std::string> Elements(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Creates `dir` and its missing parents with the bits 0700. What is there
// already is left for the caller's check.
Status MakeMissing(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return SysFail("mkdir " + dir, errno);
  if (const size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0)
    if (Status made = MakeMissing(dir.substr(0, slash)); !made) return made;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysFail("mkdir " + dir, errno);
  return {};
}

}  // namespace

// The path is followed element by element as the kernel would follow it,
// links included, and every folder met is checked: a link's target is
// checked where it leads, not only where the path was given.
Status CheckOwnedFolder(const std::string& path, bool allow_sticky_root_owned) {
  if (path.empty() || path.find('\0') != std::string::npos) return SysFail("check folder " + path, EINVAL);
  std::string absolute = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return SysFail("check folder " + path + ": getcwd", errno);
    absolute = std::string(cwd) + "/" + path;
  }
  std::deque<std::string> rest = Elements(absolute);
  std::string at = "/";
  struct stat st;
  if (lstat(at.c_str(), &st) != 0) return SysFail("check folder " + path + ": lstat /", errno);
  if (Status safe = CheckFolderStat(path, at, st, true); !safe) return safe;
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = ParentOf(at);  // checked on the way down
      continue;
    }
    const std::string next = Join(at, name);
    if (lstat(next.c_str(), &st) != 0) return SysFail("check folder " + path + ": lstat " + next, errno);
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link in a sticky folder may replace it.
      if (!Trusted(st.st_uid))
        return Refuse(path, "link", next, fmt::format("owned by uid {}, not by {}", st.st_uid, TrustedOwners()),
                      ChownFix(next, true));
      if (++links > kMaxLinks) return SysFail("check folder " + path, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof target);
      if (n < 0 || static_cast<size_t>(n) >= sizeof target)
        return SysFail("check folder " + path + ": readlink " + next, n < 0 ? errno : ENAMETOOLONG);
      const std::string_view to(target, static_cast<size_t>(n));
      std::deque<std::string> more = Elements(to);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (to.starts_with('/')) at = "/";
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return SysFail("check folder " + path + ": " + next, ENOTDIR);
    if (Status safe = CheckFolderStat(path, next, st, true); !safe) return safe;
    at = next;
  }
  // The folder the path ends at, under its own rule: sticky only if allowed.
  if (lstat(at.c_str(), &st) != 0) return SysFail("check folder " + path + ": lstat " + at, errno);
  return CheckFolderStat(path, at, st, allow_sticky_root_owned);
}

Result<StateDir> StateDir::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return SysFail("open " + path, EINVAL);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysFail("lstat " + path, errno);
    if (Status made = MakeMissing(path); !made) return std::unexpected(made.error());
  }
  const auto refuse_link = [&] {
    return Refuse(path, "folder", path, "it is a symbolic link",
                  "name the folder it points to instead, or put a folder in its place");
  };
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse_link();
  if (Status safe = CheckOwnedFolder(path, false); !safe) return std::unexpected(safe.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return refuse_link();
    return SysFail("open " + path, err);
  }
  StateDir dir(fd, path);
  // What was opened is what was checked: the folders on its way are ours.
  if (fstat(fd, &st) != 0) return SysFail("fstat " + path, errno);
  if (Status safe = CheckFolderStat(path, path, st, false); !safe) return std::unexpected(safe.error());
  return dir;
}

StateDir::StateDir(StateDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StateDir& StateDir::operator=(StateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StateDir::PathOf(std::string_view name) const { return fmt::format("{}/{}", path_, name); }

Result<std::optional<std::string>> StateDir::Read(std::string_view name, std::size_t max_bytes) const {
  const std::string file(name);
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
  const int fd = openat(fd_, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) return Fail(PathOf(name) + ": a symbolic link, not a regular file");
    return SysFail("open " + PathOf(name), err);
  }
  struct stat st;
  std::string text;
  Status read_all = [&]() -> Status {
    if (fstat(fd, &st) != 0) return SysFail("fstat " + PathOf(name), errno);
    if (!S_ISREG(st.st_mode)) return Fail(PathOf(name) + ": not a regular file");
    // A file of ours has one name. A second is a hard link someone made,
    // to have us take a file of theirs, or of another's, as our own.
    if (st.st_nlink > 1) return Fail(fmt::format("{}: has {} links, not one", PathOf(name), st.st_nlink));
    // Nobody else may have written it.
    if (!Trusted(st.st_uid))
      return Refuse(PathOf(name), "file", PathOf(name),
                    fmt::format("owned by uid {}, not by {}", st.st_uid, TrustedOwners()), ChownFix(PathOf(name), false));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return Refuse(PathOf(name), "file", PathOf(name),
                    fmt::format("writable by group or others (bits {:04o})", st.st_mode & 07777),
                    "chmod go-w " + PathOf(name));
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
      return Fail(fmt::format("{}: larger than {} bytes", PathOf(name), max_bytes));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysFail("read " + PathOf(name), errno);
      if (n == 0) return {};
      text.append(buf, static_cast<size_t>(n));
      // It may have grown since fstat.
      if (text.size() > max_bytes) return Fail(fmt::format("{}: larger than {} bytes", PathOf(name), max_bytes));
    }
  }();
  ::close(fd);
  if (!read_all) return std::unexpected(read_all.error());
  return text;
}

Result<std::string> StateDir::SetAside(std::string_view name) const {
  const std::string file(name);
  const std::string aside = fmt::format("{}.bad-{}", name, std::time(nullptr));
  if (renameat(fd_, file.c_str(), fd_, aside.c_str()) != 0) return SysFail("rename " + PathOf(name), errno);
  return aside;
}

Status StateDir::WriteAtomically(std::string_view name, std::string_view text) const {
  const std::string file(name);
  const std::string temp = file + ".tmp";
  unlinkat(fd_, temp.c_str(), 0);
  const int fd = openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysFail("open " + PathOf(temp), errno);
  const auto fail = [&](std::string_view call, int err) {
    unlinkat(fd_, temp.c_str(), 0);
    return SysFail(fmt::format("{} {}", call, PathOf(temp)), err);
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  if (platform::SyncFile(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (renameat(fd_, temp.c_str(), fd_, file.c_str()) != 0) return fail("rename", errno);
  // The rename itself lasts once the folder is on the disk too.
  platform::SyncFile(fd_);
  return {};
}

Status StateDir::Remove(std::string_view name) const {
  const std::string file(name);
  if (unlinkat(fd_, file.c_str(), 0) != 0 && errno != ENOENT) return SysFail("unlink " + PathOf(name), errno);
  return {};
}

Status StateDir::Append(std::string_view name, std::string_view text) const {
  const std::string file(name);
  const int fd = openat(fd_, file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SysFail("open " + PathOf(name), errno);
  Status appended = [&]() -> Status {
    struct stat st;
    if (fstat(fd, &st) != 0) return SysFail("fstat " + PathOf(name), errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Fail(PathOf(name) + ": not a regular file of one link");
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return SysFail("write " + PathOf(name), n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    if (platform::SyncFile(fd) != 0) return SysFail("sync " + PathOf(name), errno);
    return {};
  }();
  ::close(fd);
  return appended;
}

}  // namespace corvane
