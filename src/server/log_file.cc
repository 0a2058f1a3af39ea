#include "server/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/state_dir.h"
#include "server/fs.h"
#include "server/log.h"

namespace corvane {
namespace {

// Opens `path` and puts it in place of standard output and standard error.
// dup2 swaps a descriptor in one step, so a concurrent entry goes whole to
// either the old file or the new one.
Status PointOutputAt(const std::string& path) {
  // Written as root: its folder must be one no one else can change, and the
  // file itself is never reached through a symbolic link. A folder that is
  // missing or not a folder is reported by the open as ever.
  const std::string dir = DirPart(path);
  struct stat st;
  if (dir.find('\0') == std::string::npos && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    if (Status safe = CheckOwnedFolder(dir, false); !safe)
      return std::unexpected(Error::Wrap("log file error: ", safe.error()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        Error::Wrap("log file error: ", Error::FromErrno("open " + path + ": " + ErrnoText(err), err)));
  }
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  return {};
}

}  // namespace

Status UseLogFile(const std::string& path) {
  if (Status opened = PointOutputAt(path); !opened) return opened;
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  try {
    std::thread([path, hangup] {
      for (;;) {
        int sig = 0;
        if (sigwait(&hangup, &sig) != 0) continue;
        // A file that cannot be opened now leaves the old one in use.
        Status reopened = PointOutputAt(path);
        LogPrint(reopened ? "log file reopened: " + path : reopened.error().text());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to wait for the signal: the start fails rather than a
    // rotation later ending the helper.
    pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
    return Fail(std::string("log file error: ") + e.what());
  }
  return {};
}

}  // namespace corvane
