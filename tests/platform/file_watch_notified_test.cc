// Where the kernel tells of a file's changes (inotify, a kqueue), the watch
// is notified rather than looking now and then, its folder gone and back
// included.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "watched_folder.h"

namespace corvane {
namespace {

using Event = platform::FileWatch::Event;
using support::kWatchPatienceMs;
using support::ReplaceFile;

TEST(NotifiedFileWatch, StaysNotifiedWhenItsFolderGoesAndComesBack) {
  support::WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  platform::FileWatch watch(folder.file);
  EXPECT_TRUE(watch.notified());
  std::filesystem::remove_all(folder.path);
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  std::filesystem::create_directories(folder.path);
  ReplaceFile(folder.file, "2");
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  EXPECT_TRUE(watch.notified());
}

}  // namespace
}  // namespace corvane
