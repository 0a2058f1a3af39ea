#include "base/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(CORVANE_STATIC_GLIBC)
#include <nss.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace corvane::platform {

#if defined(__APPLE__)
// macOS has no pipe2, but POSIX_SPAWN_CLOEXEC_DEFAULT closes every
// descriptor in the child that the file actions do not name.
int OpenPipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}
short ExtraSpawnFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }
#else
int OpenPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
short ExtraSpawnFlags() { return 0; }
#endif

#if defined(__linux__)
int OpenUnixStreamSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Asio writes to sockets with MSG_NOSIGNAL on Linux, and so does SendNow,
// so a vanished peer raises no SIGPIPE without more ado.
int AcceptConnection(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

long SendNow(int fd, const void* data, std::size_t size) { return send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); }
#else
int OpenUnixStreamSocket() {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int AcceptConnection(int listen_fd) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return fd;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The BSDs pass the listener's O_NONBLOCK on to the accepted socket.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without MSG_NOSIGNAL, the socket itself must not raise SIGPIPE.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
}

// Accepted sockets carry SO_NOSIGPIPE (above).
long SendNow(int fd, const void* data, std::size_t size) { return send(fd, data, size, MSG_DONTWAIT); }
#endif

int SetChildSignalDefaults(posix_spawnattr_t* attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (const int err = posix_spawnattr_setsigmask(attr, &none)) return err;
  if (const int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  return posix_spawnattr_setflags(attr,
                                  static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | ExtraSpawnFlags()));
}

int ConnectUnixStream(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = OpenUnixStreamSocket();
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

#if defined(__linux__)
bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->pid = cred.pid;
  return true;
}
#else
bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  if (getpeereid(fd, &peer->uid, &peer->gid) != 0) return false;
  peer->pid = -1;
#if defined(__APPLE__)
  pid_t pid = -1;
  socklen_t size = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0) peer->pid = pid;
#endif
  return true;
}
#endif

namespace {

#if defined(CORVANE_STATIC_GLIBC)
// A statically linked glibc can load no name-service module, and the ones
// nsswitch.conf names (systemd, sss, ldap) crash or fail in it: accounts and
// groups are looked up in /etc/passwd and /etc/group alone. This is the
// Linux development build; macOS links its C library dynamically.
void KeepLookupsToFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* db : {"passwd", "group", "initgroups"}) __nss_configure_lookup(db, "files");
  });
}
#else
void KeepLookupsToFiles() {}
#endif

// The *_r lookups want a buffer of a size only a retry can tell.
template <class Record, class Lookup>
int LookUp(Lookup lookup, Record* record, Record** found, std::vector<char>* buffer) {
  KeepLookupsToFiles();
  for (std::size_t size = 1024; size <= (1u << 20); size *= 4) {
    buffer->resize(size);
    const int err = lookup(record, buffer->data(), buffer->size(), found);
    if (err != ERANGE) return err;
  }
  return ERANGE;
}

#if defined(__APPLE__)
using GroupListEntry = int;  // getgrouplist takes and gives int there
#else
using GroupListEntry = gid_t;
#endif

// Whether `user`, whose primary group is `primary`, is listed in `group`.
bool InGroupList(const char* user, gid_t primary, gid_t group) {
  // Grows the list until it holds every group; a user in more than 64k
  // groups is taken as in none more.
  for (int size = 64; size <= 65536; size *= 4) {
    std::vector<GroupListEntry> groups(static_cast<std::size_t>(size));
    int count = size;
    if (getgrouplist(user, static_cast<GroupListEntry>(primary), groups.data(), &count) < 0) continue;
    for (int i = 0; i < count && i < size; ++i)
      if (static_cast<gid_t>(groups[static_cast<std::size_t>(i)]) == group) return true;
    return false;
  }
  return false;
}

}  // namespace

bool LookUpGroupId(const std::string& name, gid_t* gid) {
  if (name.find('\0') != std::string::npos) {
    errno = 0;
    return false;
  }
  group record;
  group* found = nullptr;
  std::vector<char> buffer;
  const int err = LookUp(
      [&](group* r, char* buf, std::size_t size, group** f) { return getgrnam_r(name.c_str(), r, buf, size, f); },
      &record, &found, &buffer);
  if (found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  // Not found is no error for getgrnam_r, though some systems give an errno.
  errno = err == ENOENT || err == ESRCH || err == EBADF || err == EPERM ? 0 : err;
  return false;
}

bool UserInGroup(uid_t uid, gid_t gid) {
  passwd record;
  passwd* found = nullptr;
  std::vector<char> buffer;
  LookUp([&](passwd* r, char* buf, std::size_t size, passwd** f) { return getpwuid_r(uid, r, buf, size, f); }, &record,
         &found, &buffer);
  if (found == nullptr) return false;
  return found->pw_gid == gid || InGroupList(found->pw_name, found->pw_gid, gid);
}

#if defined(__linux__)
bool ProcessStartTime(pid_t pid, std::string* start) {
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!stat_file || !std::getline(stat_file, stat)) {
    errno = ESRCH;
    return false;
  }
  // The command name in parentheses may hold anything; the fields after it
  // are the state (field 3) and, 19 further on, the start time (field 22).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    errno = ESRCH;
    return false;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string state, field;
  fields >> state;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  if (!fields || state == "Z" || state == "X") {
    errno = ESRCH;
    return false;
  }
  // Ticks since boot repeat from boot to boot; the boot's id does not.
  std::string boot_id;
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::getline(boot_file, boot_id);
  *start = boot_id + ":" + field;
  return true;
}

#elif defined(__APPLE__)
// The kernel's process table through sysctl answers for any process, where
// proc_pidinfo(PROC_PIDTBSDINFO) answers only for the caller's own user and
// root. p_starttime is the field proc_pidinfo reports as pbi_start_tv*, and
// is written the same way, so starts kept before still compare equal.
bool ProcessStartTime(pid_t pid, std::string* start) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  // For a pid that no process has, sysctl succeeds and writes nothing.
  if (pid <= 0 || sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info ||
      info.kp_proc.p_pid != pid || info.kp_proc.p_stat == SZOMB) {
    errno = ESRCH;
    return false;
  }
  const timeval& began = info.kp_proc.p_starttime;
  *start = std::to_string(began.tv_sec) + "." + std::to_string(began.tv_usec);
  return true;
}

#else
bool ProcessStartTime(pid_t pid, std::string* start) {
  // Without a start time, the id alone must do.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
    errno = ESRCH;
    return false;
  }
  *start = "";
  return true;
}

#endif

int OpenChildExitFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A child not yet reaped keeps its id, so the pidfd is surely its own.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // closed on exec always
#elif defined(__APPLE__)
  const int kq = kqueue();  // never inherited by a child
  if (kq < 0) return -1;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(kq, &change, 1, nullptr, 0, nullptr) < 0) {
    close(kq);
    return -1;
  }
  return kq;
#else
  (void)pid;
  return -1;
#endif
}

int SyncFile(int fd) {
#if defined(__APPLE__)
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

FileStamp StampFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
#if defined(__APPLE__)
  const timespec modified = st.st_mtimespec, changed = st.st_ctimespec;
#else
  const timespec modified = st.st_mtim, changed = st.st_ctim;
#endif
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), ns(modified), ns(changed)};
}

namespace {

// How often a watch without the system's help looks at the file.
constexpr int kFilePollMs = 1000;

}  // namespace

FileWatch::FileWatch(std::string path) : path_(std::move(path)) {
  const std::size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  seen_ = StampFile(path_);
  Arm();
}

FileWatch::~FileWatch() { Disarm(); }

FileWatch::Event FileWatch::Wait(int wake_fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  auto remaining = [&]() -> int {
    if (timeout_ms < 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  };
  for (;;) {
    if (queue_ < 0 && Arm()) {
      // Watched again after polling: what happened meanwhile is a change.
      if (StampFile(path_) != seen_) return Event::kChanged;
    }
    if (queue_ >= 0) {
      switch (WaitNative(wake_fd, remaining())) {
        case Native::kChanged: return Event::kChanged;
        case Native::kTimedOut: return Event::kTimedOut;
        case Native::kWoken: return Event::kWoken;
        case Native::kOther:
          if (remaining() == 0) return Event::kTimedOut;
          continue;
        case Native::kLost:
          // The folder itself went away or was moved: so did the file.
          Disarm();
          seen_ = StampFile(path_);
          return Event::kChanged;
      }
    }
    const int left = remaining();
    pollfd p{wake_fd, POLLIN, 0};
    const int n = poll(&p, 1, left < 0 ? kFilePollMs : std::min(left, kFilePollMs));
    if (n > 0) return Event::kWoken;
    if (const FileStamp now = StampFile(path_); now != seen_) {
      seen_ = now;
      return Event::kChanged;
    }
    if (left == 0) return Event::kTimedOut;
  }
}

#if defined(__linux__)
bool FileWatch::Arm() {
  queue_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (queue_ < 0) return false;
  folder_watch_ = inotify_add_watch(queue_, folder_.c_str(),
                                    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_MODIFY |
                                        IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (folder_watch_ < 0) {
    Disarm();
    return false;
  }
  return true;
}

void FileWatch::Disarm() {
  if (queue_ >= 0) close(queue_);
  queue_ = -1;
  folder_watch_ = -1;
}

FileWatch::Native FileWatch::WaitNative(int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{queue_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  {
    const int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) return Native::kOther;
    if (n < 0) return Native::kLost;
    if (n == 0) return Native::kTimedOut;
    if (fds[1].revents != 0) return Native::kWoken;
    bool changed = false, lost = false;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t got = read(queue_, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) lost = true;
        // An overflowed queue lost events that may have named the file.
        if (event->mask & IN_Q_OVERFLOW) changed = true;
        if (event->len > 0 && std::string_view(event->name) == name_) changed = true;
      }
    }
    if (lost) return Native::kLost;
    return changed ? Native::kChanged : Native::kOther;
  }
}
#elif defined(__APPLE__)
namespace {

bool WatchVnode(int queue, int fd, unsigned flags) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(fd), EVFILT_VNODE, EV_ADD | EV_CLEAR, flags, 0, nullptr);
  return kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
}

constexpr unsigned kFolderEvents = NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;
constexpr unsigned kFileEvents = NOTE_WRITE | NOTE_EXTEND | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

}  // namespace

bool FileWatch::Arm() {
  queue_ = kqueue();
  if (queue_ < 0) return false;
  fcntl(queue_, F_SETFD, FD_CLOEXEC);
  folder_fd_ = open(folder_.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0 || !WatchVnode(queue_, folder_fd_, kFolderEvents)) {
    Disarm();
    return false;
  }
  return true;
}

void FileWatch::Disarm() {
  for (int* fd : {&file_fd_, &folder_fd_, &queue_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

FileWatch::Native FileWatch::WaitNative(int wake_fd, int timeout_ms) {
  // The file watched is the one at the path now: after a replacement the
  // old descriptor names a file that is gone. Closing it drops its event.
  struct stat open_st{}, path_st{};
  const bool at_path = stat(path_.c_str(), &path_st) == 0;
  if (file_fd_ >= 0 && (!at_path || fstat(file_fd_, &open_st) != 0 || open_st.st_ino != path_st.st_ino ||
                        open_st.st_dev != path_st.st_dev)) {
    close(file_fd_);
    file_fd_ = -1;
  }
  if (file_fd_ < 0 && at_path) {
    file_fd_ = open(path_.c_str(), O_EVTONLY | O_CLOEXEC);
    if (file_fd_ >= 0 && !WatchVnode(queue_, file_fd_, kFileEvents)) {
      close(file_fd_);
      file_fd_ = -1;
    }
  }
  // Added again each time (EV_ADD of a registered descriptor changes
  // nothing), since the caller names the wake descriptor per wait.
  struct kevent wake;
  EV_SET(&wake, static_cast<uintptr_t>(wake_fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  timespec limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1'000'000;
  struct kevent events[4];
  const int n = kevent(queue_, &wake, wake_fd >= 0 ? 1 : 0, events, 4, timeout_ms < 0 ? nullptr : &limit);
  if (n < 0 && errno == EINTR) return Native::kOther;
  if (n < 0) return Native::kLost;
  if (n == 0) return Native::kTimedOut;
  bool changed = false, lost = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].flags & EV_ERROR) continue;  // a wake descriptor it would not take
    if (events[i].filter == EVFILT_READ) return Native::kWoken;
    changed = true;
    if (static_cast<int>(events[i].ident) == folder_fd_ &&
        (events[i].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)))
      lost = true;
  }
  if (lost) return Native::kLost;
  return changed ? Native::kChanged : Native::kOther;
}
#else
bool FileWatch::Arm() { return false; }
void FileWatch::Disarm() {}
FileWatch::Native FileWatch::WaitNative(int, int) { return Native::kLost; }
#endif

std::string DefaultStateDir() {
  const char* home = std::getenv("HOME");
  const bool has_home = home != nullptr && home[0] == '/';
#if defined(__APPLE__)
  if (geteuid() == 0 || !has_home) return "/Library/Application Support/corvane";
  return std::string(home) + "/Library/Application Support/corvane";
#else
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::string(xdg) + "/corvane";
  if (has_home) return std::string(home) + "/.local/state/corvane";
  return "/var/lib/corvane";
#endif
}

}  // namespace corvane::platform
