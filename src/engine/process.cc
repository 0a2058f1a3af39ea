#include "engine/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/platform.h"
#include "base/text.h"

extern char** environ;

namespace corvane {
namespace {

// The search PATH lookup: the first entry that names an executable file that
// is not a directory. An empty entry means the working directory.
std::optional<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : Split(path ? path : "", ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::nullopt;
}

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

// Owns the spawn attributes and file actions for one child.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The tool starts with default signal handling: the server ignores
    // broken pipes, the tool must not.
    platform::SetChildSignalDefaults(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

Result<ProcessExit> RunToExit(const std::string& program, const std::vector<std::string>& args,
                              Output output) {
  std::optional<std::string> path = LookPath(program);
  if (!path) return Fail("exec: " + Quote(program) + ": executable file not found in $PATH");

  // The child sees each argument as a C string: one with a NUL byte inside
  // would reach it cut short, so it is refused instead.
  for (const std::string& a : args)
    if (a.find('\0') != std::string::npos)
      return std::unexpected(Error::FromErrno("fork/exec " + *path + ": " + ErrnoText(EINVAL), EINVAL));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  Fd read_end, write_end;
  if (output == Output::kCapture) {
    int fds[2];
    if (int err = platform::OpenPipe(fds); err != 0)
      return std::unexpected(Error::FromErrno("pipe: " + ErrnoText(err), err));
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  int err = posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (err != 0) return std::unexpected(Error::FromErrno("fork/exec " + *path + ": " + ErrnoText(err), err));

  ProcessExit ended;
  if (output == Output::kCapture) {
    write_end.Close();
    ended.output = ReadAll(read_end.get());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::FromErrno("wait: " + ErrnoText(errno), errno));
  }
  if (WIFSIGNALED(status))
    ended.signal = WTERMSIG(status);
  else if (WIFEXITED(status))
    ended.exit_status = WEXITSTATUS(status);
  return ended;
}

Status ExitStatusError(const ProcessExit& ended) {
  if (ended.signal != 0) return Fail("signal: " + SignalName(ended.signal));
  if (ended.exit_status != 0) return Fail("exit status " + std::to_string(ended.exit_status));
  return {};
}

Result<std::string> RunProcess(const std::string& program, const std::vector<std::string>& args,
                               Output output) {
  Result<ProcessExit> ended = RunToExit(program, args, output);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (Status exited = ExitStatusError(*ended); !exited) return std::unexpected(std::move(exited.error()));
  return std::move(ended->output);
}

}  // namespace corvane
