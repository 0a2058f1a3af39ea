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
#include "watched_folder.h"

namespace corvane {
namespace {

using Event = platform::FileWatch::Event;
using support::ReplaceFile;
using support::WatchedFolder;
constexpr int kPatienceMs = support::kWatchPatienceMs;

TEST(FileWatch, TellsWhatHappensToItsFile) {
  WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  platform::FileWatch watch(folder.file);
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
  const struct {
    const char* what;
    void (*act)(const std::string& file);
  } steps[] = {
      {"replaced", [](const std::string& file) { ReplaceFile(file, "2"); }},
      {"written in place", [](const std::string& file) { std::ofstream(file, std::ios::app) << "3"; }},
      {"removed", [](const std::string& file) { std::filesystem::remove(file); }},
      {"created", [](const std::string& file) { ReplaceFile(file, "4"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(folder.file);
    EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
    // A kqueue or a look now and then may tell one change more than once.
    while (watch.Wait(-1, 0) != Event::kTimedOut) {
    }
  }
}

TEST(FileWatch, AWakeDescriptorEndsTheWait) {
  WatchedFolder folder;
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
  WatchedFolder folder;
  const std::string later = folder.machine.dir() + "/later/preferences.plist";
  platform::FileWatch missing(later);
  EXPECT_FALSE(missing.notified());  // nothing to watch yet: it looks now and then
  EXPECT_EQ(missing.Wait(-1, 0), Event::kTimedOut);
  std::filesystem::create_directories(folder.machine.dir() + "/later");
  ReplaceFile(later, "1");
  EXPECT_EQ(missing.Wait(-1, kPatienceMs), Event::kChanged);

  ReplaceFile(folder.file, "1");
  platform::FileWatch watch(folder.file);
  std::filesystem::remove_all(folder.path);
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
  std::filesystem::create_directories(folder.path);
  ReplaceFile(folder.file, "2");
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
  ReplaceFile(folder.file, "3");
  EXPECT_EQ(watch.Wait(-1, kPatienceMs), Event::kChanged);
}

TEST(SettingsWatch, WakesForAChangeTheSafetyCheckOrTheEnd) {
  WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  int wake[2];
  ASSERT_EQ(platform::OpenPipe(wake), 0);
  {
    SettingsWatch watch({.path = folder.file, .check_every = std::chrono::hours(1)}, wake[0]);
    ReplaceFile(folder.file, "2");
    ReplaceFile(folder.file, "3");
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
  WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  int wake[2];
  ASSERT_EQ(platform::OpenPipe(wake), 0);
  SettingsWatch watch({.path = folder.file,
                       .settle = std::chrono::seconds(2),
                       .settle_limit = std::chrono::seconds(10),
                       .check_every = std::chrono::seconds(30)},
                      wake[0]);
  ReplaceFile(folder.file, "2");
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
