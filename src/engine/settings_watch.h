// Waiting for the proxy settings to change without running networksetup:
// macOS keeps every service's settings in one preferences file, which
// SystemConfiguration commits by renaming a new file over it (the
// simulator keeps its state the same way). A watch on that file says when
// a reading may differ from the last; a safety check every so often covers
// whatever the file does not show.
#pragma once

#include <chrono>
#include <string>

#include "base/platform.h"

namespace corvane {

inline constexpr char kSystemPreferencesPath[] = "/Library/Preferences/SystemConfiguration/preferences.plist";

struct SettingsWatchOptions {
  std::string path = kSystemPreferencesPath;
  // A change is told once the file has been quiet this long, so that a
  // burst of writes (several services changed one after another) costs
  // one reading.
  std::chrono::milliseconds settle{100};
  // ... but no later than this after the first write, however busy the
  // file stays.
  std::chrono::milliseconds settle_limit{2000};
  // A reading is due this long after the last one even when the file shows
  // nothing; zero: never.
  std::chrono::milliseconds check_every{std::chrono::seconds(60)};
};

class SettingsWatch {
 public:
  enum class Wake {
    kChanged,  // the file was replaced or written, and has settled
    kCheck,    // the safety check is due
    kStopped,  // the wake descriptor became readable
  };

  // Starts watching at once, so that a reading made after this and before
  // the first Next misses no change. `wake_fd` ends the watch when it
  // becomes readable (or its writer closes).
  SettingsWatch(SettingsWatchOptions options, int wake_fd);

  // Waits for the next reason to read the settings again. Sleeps while
  // nothing happens: no process is started and no timer runs but the
  // safety check's (and, where the system cannot watch the file, a look at
  // it every second). A change to another file of the folder, or a write
  // that leaves the file as it was, is no change. A change that the wake
  // descriptor cut short while it settled is told by the next call, which
  // goes on settling it: a wake that does not end the watch loses nothing.
  Wake Next();

 private:
  using Clock = std::chrono::steady_clock;

  // Waits until the file has been quiet for options_.settle; false when
  // woken meanwhile.
  bool Settle();

  SettingsWatchOptions options_;
  int wake_fd_;
  platform::FileWatch file_;
  platform::FileStamp stamp_;  // the file as of the last change told
  Clock::time_point last_reading_;
  bool settling_ = false;  // a change has come and not yet settled
};

}  // namespace corvane
