// What FileWatch does alike on every platform: the wait, and polling while
// the system's watch is missing. Arm, Disarm and WaitNative, the system's
// watch itself, are in file_watch_{inotify,darwin,poll}.cc.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/platform.h"

namespace corvane::platform {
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

}  // namespace corvane::platform
