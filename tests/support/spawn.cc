#include "support/spawn.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/platform.h"

extern char** environ;

namespace support {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes of one spawn, destroyed with it.
class Setup {
 public:
  ~Setup() {
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) posix_spawnattr_destroy(&attr_);
  }

  int Prepare(const SpawnSpec& child) {
    if (const int err = posix_spawn_file_actions_init(&actions_)) return err;
    have_actions_ = true;
    if (const int err = posix_spawnattr_init(&attr_)) return err;
    have_attr_ = true;
    if (const int err = corvane::platform::SetChildSignalDefaults(&attr_)) return err;
    const Stdio* streams[] = {&child.in, &child.out, &child.err};
    for (int target = 0; target < 3; ++target) {
      const Stdio& s = *streams[target];
      const int err = s.fd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, s.fd, target)
                                : posix_spawn_file_actions_addopen(&actions_, target, s.path.c_str(), s.flags, 0644);
      if (err != 0) return err;
    }
    return 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool have_actions_ = false, have_attr_ = false;
};

}  // namespace

std::expected<pid_t, int> Spawn(const SpawnSpec& child) {
  if (child.argv.empty()) return std::unexpected(EINVAL);
  Setup setup;
  if (const int err = setup.Prepare(child)) return std::unexpected(err);
  std::vector<char*> args = CStrings(child.argv);
  std::vector<char*> envp = child.env ? CStrings(*child.env) : std::vector<char*>{};
  pid_t pid;
  if (const int err = posix_spawn(&pid, args[0], &setup.actions_, &setup.attr_, args.data(),
                                  child.env ? envp.data() : environ))
    return std::unexpected(err);
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

double RunQuietly(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const std::expected<pid_t, int> pid = Spawn(SpawnSpec(argv));
  if (!pid) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv.empty() ? "" : argv[0].c_str(), std::strerror(pid.error()));
    std::exit(1);
  }
  WaitFor(*pid);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace support
