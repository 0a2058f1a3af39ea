// corvane watch: reads every service's settings once, then again whenever
// the preferences file is replaced (or the safety check falls due), and
// prints each difference as a JSON line, until SIGINT or SIGTERM. A line
// is the data of the event that GET /events tells for it.
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/wake_pipe.h"
#include "cli/actions.h"
#include "engine/settings_diff.h"
#include "engine/settings_watch.h"
#include "engine/read.h"
#include "engine/snapshot.h"
#include "events/event_json.h"

namespace corvane {
namespace {

// Every reading of the watch goes through here, so that how the settings
// are read is decided in one place.
Result<Snapshot> ReadEverySetting(const Engine& engine) { return QueryAllServices(engine); }

// SIGINT and SIGTERM, blocked in this thread and every thread started after
// it, are taken by one thread of ours with sigwait, which then closes the
// write end of a pipe: the read end becomes readable (end of file) and is
// the watch's wake descriptor. No handler runs, so nothing async-unsafe can.
// The signals stay blocked when this ends: a second Ctrl-C while the
// program finishes must not end it by the signal.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (const int err = pthread_sigmask(SIG_BLOCK, &set_, nullptr)) {
      error_ = err;
      return;
    }
    if (Status opened = stop_.Open(); !opened) {
      error_ = opened.error().sys_errno();
      return;
    }
    thread_ = std::thread([this] {
      int sig = 0;
      while (sigwait(&set_, &sig) != 0) {
      }
      stop_.CloseWriteEnd();
    });
  }

  ~StopSignals() {
    if (thread_.joinable()) {
      // Still waiting when the watch ended by itself: a signal of its own
      // (blocked, so only sigwait takes it) lets the thread finish.
      pthread_kill(thread_.native_handle(), SIGTERM);
      thread_.join();
    }
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // 0, or the errno value of the step that failed.
  int error() const { return error_; }
  int fd() const { return stop_.read_fd(); }
  bool requested() const {
    pollfd p{stop_.read_fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  sigset_t set_;
  int error_ = 0;
  WakePipe stop_;  // its write end closed once a signal came
  std::thread thread_;
};

void Print(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// One line of standard output: what GET /events tells in the data of an
// event of this type.
void PrintEvent(std::string_view type, std::string_view data) {
  Print(stdout, StampData(type, std::chrono::system_clock::now(), data));
}

// A service whose read failed keeps its last known settings (CarryForward):
// a line says so, and so does standard error.
void ReportFailedReads(const Snapshot& reading) {
  for (const ServiceSettings& s : reading.Services) {
    if (s.Error.empty()) continue;
    Print(stderr, fmt::format("查询代理设置失败： {}", s.Error));
    PrintEvent("read_failed", ReadFailedData(Error(s.Error), s.Name));
  }
}

// Why the watch could not start, on standard error; the exit status.
int CouldNotStart(std::string_view what, std::string_view why) {
  Print(stderr, fmt::format("{}： {}", what, why));
  return 1;
}

}  // namespace

int RunWatch(const FlagValues& flags) {
  SettingsWatchOptions options;
  if (!flags.watch_file.empty()) options.path = flags.watch_file;
  Result<std::chrono::seconds> check = ParseCheckInterval(flags.check_interval);
  if (!check) return CouldNotStart("监视代理设置失败", check.error().text());
  options.check_every = *check;

  StopSignals stop;
  if (stop.error() != 0) return CouldNotStart("监视代理设置失败", ErrnoText(stop.error()));
  // Watching starts before the first reading, so a change made while it
  // runs is read again.
  SettingsWatch watch(options, stop.fd());
  const Engine engine = ProcessEngine();
  Result<Snapshot> last = ReadEverySetting(engine);
  if (stop.requested()) return 0;
  if (!last) return CouldNotStart("查询代理设置失败", last.error().text());
  if (flags.initial) PrintEvent("settings", SettingsData(*last));
  ReportFailedReads(*last);
  Print(stderr, fmt::format("正在监视代理设置的变化（{}），按 Ctrl-C 结束", options.path));
  while (watch.Next() != SettingsWatch::Wake::kStopped) {
    Result<Snapshot> now = ReadEverySetting(engine);
    // A Ctrl-C at the terminal also ends the reads it interrupted.
    if (stop.requested()) return 0;
    if (!now) {
      Print(stderr, fmt::format("查询代理设置失败： {}", now.error().text()));
      PrintEvent("read_failed", ReadFailedData(now.error()));
      continue;
    }
    ReportFailedReads(*now);
    for (const ServiceChange& change : TakeChanges(&*last, std::move(*now)))
      PrintEvent(ChangeType(change.kind), ChangedData(change, ""));
  }
  return 0;
}

}  // namespace corvane
