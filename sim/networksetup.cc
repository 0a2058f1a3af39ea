// A stand-in for macOS networksetup: the proxy options, with the real tool's
// output, over a simulated machine kept in a state folder. See README.md.
// The machine and its answers are the library's (forms.h); this program adds
// what a separate process needs: the environment, the state folder and its
// lock, the log, and the delays.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "environment.h"
#include "forms.h"
#include "log.h"
#include "store.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away does not change the outcome
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t start = sim::NowNs();
  // The state is changed before anything is printed; a closed output must
  // not turn a done change into a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // A caller that ran short of descriptors passes its low soft limit on;
  // the tool itself is a separate program and not short of them, so that
  // only the caller's own runs fail. (On a Mac the limit may read as
  // unlimited and cannot be set so; then it stays.)
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string_view option = args.empty() ? std::string_view() : args[0];

  const sim::Knobs knobs = sim::KnobsFromEnvironment();
  if (std::optional<sim::Fault> fault = sim::FaultFor(knobs, option)) {
    if (fault->kill) {
      sim::AppendLog(args, start, 128 + SIGKILL, true);
      std::raise(SIGKILL);
    }
    sim::Reply reply = sim::FaultReply(*fault);
    WriteAll(STDOUT_FILENO, reply.out);
    sim::AppendLog(args, start, reply.status, false);
    return reply.status;
  }
  if (auto delay = sim::DelayFor(option); delay.count() > 0) std::this_thread::sleep_for(delay);

  sim::Reply reply = sim::Execute(args, knobs.release, sim::WithMachine);
  WriteAll(STDOUT_FILENO, reply.out);
  WriteAll(STDERR_FILENO, reply.err);
  sim::AppendLog(args, start, reply.status, false);
  return reply.status;
}
