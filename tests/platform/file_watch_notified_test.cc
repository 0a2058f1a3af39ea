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

TEST(NotifiedFileWatch, StaysNotifiedWhenItsFolderGoesAndComesBack) {
  support::WatchedFile f;
  EXPECT_TRUE(f.watch.notified());
  std::filesystem::remove_all(f.path);
  EXPECT_EQ(f.watch.Wait(-1, support::kWatchPatienceMs), platform::FileWatch::Event::kChanged);
  std::filesystem::create_directories(f.path);
  support::ReplaceFile(f.file, "2");
  EXPECT_EQ(f.watch.Wait(-1, support::kWatchPatienceMs), platform::FileWatch::Event::kChanged);
  EXPECT_TRUE(f.watch.notified());
}

}  // namespace
}  // namespace corvane
