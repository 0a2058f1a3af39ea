// A folder of its own for a file watch to watch, and the file written the
// way SystemConfiguration (and the simulator) write a preferences file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform.h"
#include "harness.h"

namespace support {

// How long a test waits for a change the watch must see.
inline constexpr int kWatchPatienceMs = 60'000;

// Writes `text` to a file beside `path` and renames it over `path`.
inline void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, path);
}

// The simulated machine's folder, with a preferences folder in it.
struct WatchedFolder {
  SimMachine machine{""};
  std::string path = machine.dir() + "/prefs";
  std::string file = path + "/preferences.plist";
  WatchedFolder() { std::filesystem::create_directories(path); }
};

// The folder with its file written, and a watch of that file from then on.
struct WatchedFile : WatchedFolder {
  bool written = (ReplaceFile(file, "1"), true);  // before the watch begins
  corvane::platform::FileWatch watch{file};
};

}  // namespace support
