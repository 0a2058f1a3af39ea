// The few differences between the platforms we build on, behind one
// interface. Each piece that differs has a file per platform, and the build
// picks the one for its system (src/base/CMakeLists.txt); what the platforms
// share is in files of its own.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::platform {

// The longest path a Unix-domain socket can be bound at. Linux takes a path
// that fills sun_path (108 bytes) without a terminating NUL; macOS and the
// BSDs (104 bytes) need room for the NUL.
extern const std::size_t kMaxSocketPathBytes;

// Creates a pipe whose two ends are closed in children that a later spawn
// starts, even when other threads spawn at the same moment.
// Returns 0 or an errno value.
int OpenPipe(int fds[2]);

// Extra posix_spawn flags that this platform needs so that a child receives
// only the descriptors its file actions name.
short ExtraSpawnFlags();

// Makes `attr` start a child with default signal handling and nothing
// blocked, so that whatever this process ignores (a broken pipe) or blocks
// does not leak into the child, and with the extra flags above. Returns 0 or
// the error of posix_spawnattr_*.
int SetChildSignalDefaults(posix_spawnattr_t* attr);

// A Unix-domain stream socket that is closed on exec; -1 and errno on
// failure.
int OpenUnixStreamSocket();

// A blocking client connection to the Unix-domain socket at `path`, closed
// on exec; -1 and errno on failure. For the programs that talk to the
// server: tests, benchmarks, the soak test.
int ConnectUnixStream(const std::string& path);

// send() that never waits and never raises SIGPIPE: what the socket's
// buffer takes now. Returns the bytes sent, or -1 and errno (EAGAIN when
// the buffer is full).
long SendNow(int fd, const void* data, std::size_t size);

// accept() giving a blocking descriptor that is closed on exec and never
// raises SIGPIPE when the peer has gone; -1 and errno on failure.
int AcceptConnection(int listen_fd);

// Who is on the other end of a connected Unix-domain socket, as the kernel
// tells it: never what the peer says. The user and group are those of the
// process that connected, fixed when it connected. The process id is not
// kept alike: Linux's SO_PEERCRED records the process that called connect(),
// while macOS's LOCAL_PEERPID gives the last process to use the peer's
// socket (to connect, send or receive), which after a fork or a descriptor
// handed to another process may be another one. So the server reads it once,
// right after accept, before anyone has had a reply to act on.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = -1;  // -1 where the platform cannot tell
};

// The peer of the connected Unix-domain socket `fd` (SO_PEERCRED on Linux,
// getpeereid and LOCAL_PEERPID on macOS). Returns false and sets errno on
// failure.
bool GetPeerCredentials(int fd, PeerCredentials* peer);

// The account database (local files, directory services).

// The id of the group called `name`. Returns false with errno 0 when there
// is no such group, or with the error of the lookup.
bool LookUpGroupId(const std::string& name, gid_t* gid);

// Whether the user `uid` belongs to the group `gid`: as its primary group or
// as a supplementary member. False for a uid with no account.
bool UserInGroup(uid_t uid, gid_t gid);

// What tells the running process `pid` apart from a later one given the
// same id: on Linux the boot's id and the process's start in clock ticks
// since boot (/proc/PID/stat); on macOS its start time (sysctl's
// KERN_PROC_PID, which answers for every user's processes).
// Returns false and sets errno (ESRCH) when no such process runs, a process
// that has ended but is not yet reaped included.
bool ProcessStartTime(pid_t pid, std::string* start);

// A descriptor, closed on exec, that poll finds readable once the child
// `pid` of this process has ended (before it is reaped): a pidfd on Linux,
// a kqueue with an EVFILT_PROC NOTE_EXIT on macOS. -1 where the system has
// none to give; the caller then looks with waitpid now and then.
int OpenChildExitFd(pid_t pid);

// Flushes what was written to the file `fd` to the disk itself: on macOS
// fcntl F_FULLFSYNC, since Apple's fsync only hands the data to the drive,
// which may keep it in its cache across a power loss (and fsync where the
// file system has no F_FULLFSYNC); fsync elsewhere. Returns 0, or -1 and
// errno.
int SyncFile(int fd);
// What tells one version of a file from another without reading it: its
// device and inode (another file renamed over it has another), its size
// and its modification and status-change times in nanoseconds (a write in
// place moves them). All zero, `exists` false, when nothing is at the path.
struct FileStamp {
  bool exists = false;
  unsigned long long device = 0, inode = 0;
  long long size = 0, modified_ns = 0, changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at `path` now (stat, following links).
FileStamp StampFile(const std::string& path);

// Tells when the file at a path is replaced (another file renamed over it,
// as a program that saves atomically does), created, removed or written,
// without reading it and without waking while nothing happens. On Linux an
// inotify watch on the file's folder, taking only the events that name the
// file; on macOS kqueue's EVFILT_VNODE on the folder (an entry added,
// renamed or removed) and on the file itself (written in place), so a
// change to another file of the folder wakes it too. Elsewhere, and while
// the folder cannot be watched (it is missing, say), a StampFile check
// every second, with the system's watch tried again each time.
class FileWatch {
 public:
  enum class Event { kChanged, kTimedOut, kWoken };

  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Waits until something may have happened to the file, `timeout_ms` has
  // passed (negative: no limit) or `wake_fd` is readable (or hung up); a
  // woken wait says kWoken even when the file changed too. Each change is
  // told once; what happens between two waits is told by the next.
  Event Wait(int wake_fd, int timeout_ms);

  // Whether the system tells of changes now (false: polling).
  bool notified() const { return queue_ >= 0; }

 private:
  bool Arm();
  void Disarm();
  // kOther: woken by nothing of the file's (another file of the folder, a
  // signal), to wait again for the time left; kLost: the watch is gone.
  enum class Native { kChanged, kTimedOut, kWoken, kOther, kLost };
  Native WaitNative(int wake_fd, int timeout_ms);

  std::string path_, folder_, name_;
  int queue_ = -1;                     // the inotify or kqueue instance; -1 while polling
  int folder_watch_ = -1;              // Linux: the folder's watch
  int folder_fd_ = -1, file_fd_ = -1;  // macOS: the folder and the file watched
  FileStamp seen_;                     // the file as last seen while polling
};

// Where `corvane server` keeps its state when not told: on macOS
// /Library/Application Support/corvane for root and
// ~/Library/Application Support/corvane for another user; elsewhere
// $XDG_STATE_HOME/corvane, ~/.local/state/corvane, or /var/lib/corvane
// without a home.
std::string DefaultStateDir();

}  // namespace corvane::platform
