// The file watch under `corvane watch`: a preferences file replaced as
// SystemConfiguration (and the simulator) replace it, written in place,
// removed, its folder gone and back; and the settings watch's wake-ups.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "engine/settings_watch.h"
#include "harness.h"

namespace corvane {
namespace {

using Event = platform::FileWatch::Event;
constexpr int kPatienceMs = 60'000;

// Writes `text` to a file beside `path` and renames it over `path`.
void Replace(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp) << text;
  std::filesystem::rename(tmp, path);
}

// A folder of its own for each test (the simulated machine's, unused else).
struct Folder {
  support::SimMachine machine{""};
  std::string path = machine.dir() + "/prefs";
  std::string file = path + "/preferences.plist";
  Folder() { std::filesystem::create_directories(path); }
};

TEST(FileWatch, TellsWhatHappensToItsFile) {
  Folder folder;
  Replace(folder.file, "1");
  platform::FileWatch watch(folder.file);
#if defined(__linux__) || defined(__APPLE__)
  EXPECT_TRUE(watch.notified());
#endif
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
#if defined(__linux__)
  // inotify names the file: another file of the folder is nothing.
  Replace(folder.path + "/other.plist", "x");
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
#endif
  const struct {
    const char* what;
    void (*act)(const std::string& file);
  } steps[] = {
      {"replaced", [](const std::string& file) { Replace(file, "2"); }},
      {"written in place", [](const std::string& file) { std::ofstream(file, std::ios::app) << "3"; }},
      {"removed", [](const std::string& file) { std::filesystem::remove(file); }},
      {"created", [](const std::string& file) { Replace(file, "4"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(folder.file);
    EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
#if defined(__linux__)
    // Told once: nothing is left over for the next wait.
    EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
#else
    while (watch.Wait(-1, 0) != Event::kTimedOut) {
    }
#endif
  }
}

TEST(FileWatch, AWakeDescriptorEndsTheWait) {
  Folder folder;
  platform::FileWatch watch(folder.file);
  int wake[2];
  ASSERT_EQ(platform::OpenPipe(wake), 0);
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  EXPECT_EQ(watch.Wait(wake[0], -1), Event::kWoken);
  close(wake[1]);  // a closed writer wakes it too
  char byte;
  ASSERT_EQ(read(wake[0], &byte, 1), 1);
  EXPECT_EQ(watch.Wait(wake[0], -1), Event::kWoken);
  close(wake[0]);
}

TEST(FileWatch, AFolderThatGoesAndComesBackIsWatchedAgain) {
  Folder folder;
  const std::string later = folder.machine.dir() + "/later/preferences.plist";
  platform::FileWatch missing(later);
  EXPECT_FALSE(missing.notified());  // nothing to watch yet: it looks now and then
  EXPECT_EQ(missing.Wait(-1, 0), Event::kTimedOut);
  std::filesystem::create_directories(folder.machine.dir() + "/later");
  Replace(later, "1");
  EXPECT_EQ(missing.Wait(-1, kPatienceMs), Event::kChanged);

  Replace(folder.file, "1");
  platform::FileWatch watch(folder.file);
  std::filesystem::remove_all(folder.path);
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
  std::filesystem::create_directories(folder.path);
  Replace(folder.file, "2");
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
#if defined(__linux__) || defined(__APPLE__)
  EXPECT_TRUE(watch.notified());
#endif
  Replace(folder.file, "3");
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
}

TEST(SettingsWatch, WakesForAChangeTheSafetyCheckOrTheEnd) {
  Folder folder;
  Replace(folder.file, "1");
  int wake[2];
  ASSERT_EQ(platform::OpenPipe(wake), 0);
  {
    SettingsWatch watch({.path = folder.file, .check_every = std::chrono::hours(1)}, wake[0]);
    Replace(folder.file, "2");
    Replace(folder.file, "3");
    EXPECT_EQ(watch.Next(), SettingsWatch::Wake::kChanged);
    close(wake[1]);
    EXPECT_EQ(watch.Next(), SettingsWatch::Wake::kStopped);
  }
  {
    SettingsWatch watch({.path = folder.file, .check_every = std::chrono::milliseconds(1)}, -1);
    EXPECT_EQ(watch.Next(), SettingsWatch::Wake::kCheck);
  }
  close(wake[0]);
}

// A wake that comes while a change settles cuts the wait short, and the
// next call still tells the change.
TEST(SettingsWatch, AChangeCutShortByAWakeIsToldNext) {
  Folder folder;
  Replace(folder.file, "1");
  int wake[2];
  ASSERT_EQ(platform::OpenPipe(wake), 0);
  SettingsWatch watch({.path = folder.file,
                       .settle = std::chrono::seconds(2),
                       .settle_limit = std::chrono::seconds(10),
                       .check_every = std::chrono::seconds(30)},
                      wake[0]);
  Replace(folder.file, "2");
  // The change is seen at once; the wake comes while it settles.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(write(wake[1], "x", 1), 1);
  });
  EXPECT_EQ(watch.Next(), SettingsWatch::Wake::kStopped);
  waker.join();
  char byte;
  ASSERT_EQ(read(wake[0], &byte, 1), 1);
  EXPECT_EQ(watch.Next(), SettingsWatch::Wake::kChanged);
  close(wake[0]);
  close(wake[1]);
}

}  // namespace
}  // namespace corvane
