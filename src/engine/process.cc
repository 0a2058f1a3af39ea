#include "engine/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/platform.h"
#include "base/text.h"

extern char** environ;

namespace corvane {
namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

// The spawn attributes and file actions of one child, each call's result
// checked: a child started with half its set-up could inherit our
// descriptors or signal dispositions, or write into the wrong place.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and error on the null device, standard output on
  // `output_fd`, a process group of its own, default signal handling (the server ignores broken pipes,
  // the tool must not). Returns 0 or the first error.
  int Prepare(int output_fd) {
    if (const int err = posix_spawn_file_actions_init(&actions_)) return err;
    have_actions_ = true;
    if (const int err = posix_spawnattr_init(&attr_)) return err;
    have_attr_ = true;
    if (const int err = platform::SetChildSignalDefaults(&attr_)) return err;
    // A process group of its own, so that a child past its time limit is
    // killed together with anything it started.
    short flags = 0;
    if (const int err = posix_spawnattr_getflags(&attr_, &flags)) return err;
    if (const int err = posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP))) return err;
    if (const int err = posix_spawnattr_setpgroup(&attr_, 0)) return err;
    if (const int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return err;
    if (const int err = posix_spawn_file_actions_adddup2(&actions_, output_fd, 1)) return err;
    return posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool have_actions_ = false;
  bool have_attr_ = false;
};

// A descriptor closed when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path ? path : "", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return Fail("exec: " + Quote(program) + ": executable file not found in $PATH");
}

Result<StartedChild> StartChild(const std::string& path, const std::string& name,
                                const std::vector<std::string>& args) {
  auto refused = [&](int err) -> Result<StartedChild> {
    return std::unexpected(Error::FromErrno("fork/exec " + path + ": " + ErrnoText(err), err));
  };
  // The child sees each argument as a C string: one with a NUL byte inside
  // would reach it cut short, so it is refused instead.
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos) return refused(EINVAL);

  int fds[2];
  if (int err = platform::OpenPipe(fds); err != 0)
    return std::unexpected(Error::FromErrno("pipe: " + ErrnoText(err), err));
  Fd read_end(fds[0]), write_end(fds[1]);
  SpawnSetup setup;
  if (const int err = setup.Prepare(write_end.get())) return refused(err);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  StartedChild child;
  if (const int err = posix_spawn(&child.pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return refused(err);
  child.output_fd = read_end.Release();
  return child;  // write_end closes here, so the pipe ends when the child's output does
}

Status ExitOutcome(int wait_status) {
  if (WIFSIGNALED(wait_status)) return Fail("signal: " + SignalName(WTERMSIG(wait_status)));
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0)
    return Fail("exit status " + std::to_string(WEXITSTATUS(wait_status)));
  return {};
}

Result<std::optional<int>> ReapIfEnded(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) return std::unexpected(Error::FromErrno("wait: " + ErrnoText(errno), errno));
  }
  if (got == 0) return std::nullopt;
  return status;
}

}  // namespace corvane
