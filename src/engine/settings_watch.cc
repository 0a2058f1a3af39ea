#include "engine/settings_watch.h"

#include <algorithm>
#include <utility>

namespace corvane {
namespace {

// Milliseconds from now until `when`, at least 0, rounded up so that a
// wait that ends on time finds it due.
template <class TimePoint>
int MillisecondsUntil(TimePoint when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - TimePoint::clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

}  // namespace

SettingsWatch::SettingsWatch(SettingsWatchOptions options, int wake_fd)
    : options_(std::move(options)),
      wake_fd_(wake_fd),
      file_(options_.path),
      stamp_(platform::StampFile(options_.path)),
      last_reading_(Clock::now()) {}

SettingsWatch::Wake SettingsWatch::Next() {
  using Event = platform::FileWatch::Event;
  const bool checks = options_.check_every.count() > 0;
  for (;;) {
    // A change whose settling a wake cut short is settled first.
    if (!settling_) {
      const int until_check = checks ? MillisecondsUntil(last_reading_ + options_.check_every) : -1;
      if (until_check == 0) {
        last_reading_ = Clock::now();
        return Wake::kCheck;
      }
      const Event event = file_.Wait(wake_fd_, until_check);
      if (event == Event::kWoken) return Wake::kStopped;
      if (event == Event::kTimedOut) continue;
      settling_ = true;
    }
    if (!Settle()) return Wake::kStopped;
    settling_ = false;
    const platform::FileStamp now = platform::StampFile(options_.path);
    if (now == stamp_) continue;
    stamp_ = now;
    last_reading_ = Clock::now();
    return Wake::kChanged;
  }
}

bool SettingsWatch::Settle() {
  using Event = platform::FileWatch::Event;
  const auto limit = Clock::now() + options_.settle_limit;
  for (;;) {
    const int quiet = std::min(static_cast<int>(options_.settle.count()), MillisecondsUntil(limit));
    if (quiet <= 0) return true;
    const Event event = file_.Wait(wake_fd_, quiet);
    if (event == Event::kWoken) return false;
    if (event == Event::kTimedOut) return true;
  }
}

}  // namespace corvane
