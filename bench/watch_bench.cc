// What `corvane watch` costs against a simulated machine of three services:
//   - idle: the CPU time it takes (its own and its children's) and the
//     networksetup invocations it starts over SECONDS in which nothing
//     changes: a watch kept idle that long, less one stopped as soon as it
//     is ready (its start and first reading);
//   - latency: from the start of a change (one simulator invocation) to
//     the watch's line for it, median of 20, beside that invocation's own
//     time.
//
//   watch_bench [SECONDS]     (60 by default; CI does not run it)
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "percentile.h"
#include "sim_machine.h"
#include "support/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) { bench::Die("watch_bench", what); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using Machine = bench::SimMachine;

// A running `corvane watch` of the machine's state file.
class Watch {
 public:
  explicit Watch(const Machine& machine) {
    int out[2], err[2];
    if (corvane::platform::OpenPipe(out) != 0 || corvane::platform::OpenPipe(err) != 0) Die("no pipe");
    support::SpawnSpec launch({CORVANE_BIN, "watch", "--watch-file", machine.state()});
    launch.env = machine.env;
    launch.out = support::Stdio::Descriptor(out[1]);
    launch.err = support::Stdio::Descriptor(err[1]);
    const auto pid = support::Spawn(launch);
    if (!pid) Die("cannot start corvane");
    pid_ = *pid;
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Watch() {
    close(out_);
    close(err_);
  }

  // Waits until standard error (`from_err`) or output holds `needle`.
  void WaitFor(const std::string& needle, bool from_err) {
    std::string& seen = from_err ? err_text_ : out_text_;
    const int fd = from_err ? err_ : out_;
    while (seen.find(needle) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0) Die("the watch said nothing for a minute");
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) Die("the watch ended");
      seen.append(buf, static_cast<size_t>(n));
    }
    seen.erase(0, seen.find(needle) + needle.size());
  }

  void WaitUntilReady() { WaitFor("正在监视代理设置的变化", true); }

  // Ends it with SIGINT; the CPU seconds it and its children took.
  double Stop() {
    kill(pid_, SIGINT);
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, 0, &usage) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      Die("the watch did not end cleanly");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

double Median(std::vector<double> v) { return bench::Percentile(v, 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) Die("usage: watch_bench [SECONDS]");
  Machine machine("watch_bench");

  // Start and first reading alone.
  long before = machine.Invocations();
  Watch quick(machine);
  quick.WaitUntilReady();
  const double start_cpu = quick.Stop();
  const long per_reading = machine.Invocations() - before;

  Watch idle(machine);
  idle.WaitUntilReady();
  before = machine.Invocations();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double idle_cpu = idle.Stop();  // a reading under way is finished first
  const long idle_invocations = machine.Invocations() - before;

  std::vector<double> latency, tool;
  Watch busy(machine);
  busy.WaitUntilReady();
  for (int i = 0; i < 20; ++i) {
    const std::string port = std::to_string(10000 + i);
    const auto t0 = Clock::now();
    machine.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", port});
    const auto t1 = Clock::now();
    busy.WaitFor("\"port\":" + port + ",\"authenticated\":false}}\n", false);
    const auto t2 = Clock::now();
    tool.push_back(Ms(t1 - t0));
    latency.push_back(Ms(t2 - t0));
  }
  busy.Stop();

  std::printf("services: 3, invocations per reading: %ld\n", per_reading);
  std::printf("start and first reading:   %8.1f ms CPU\n", start_cpu * 1e3);
  std::printf("idle for %d s:             %8.1f ms CPU (%.1f ms less the start), %ld invocations "
              "(a safety check every 60 s)\n",
              seconds, idle_cpu * 1e3, (idle_cpu - start_cpu) * 1e3, idle_invocations);
  std::printf("change to its line:        %8.1f ms median of 20\n", Median(latency));
  std::printf("the change's invocation:   %8.1f ms median of 20\n", Median(tool));
}
