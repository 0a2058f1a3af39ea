// A kqueue watches the file: notified rather than looking, its folder gone
// and back included. It may tell one change more than once.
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

TEST(KqueueFileWatch, IsNotifiedOfItsFile) {
  support::WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  platform::FileWatch watch(folder.file);
  EXPECT_TRUE(watch.notified());
  ReplaceFile(folder.file, "2");
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  std::filesystem::remove_all(folder.path);
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  std::filesystem::create_directories(folder.path);
  ReplaceFile(folder.file, "3");
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  EXPECT_TRUE(watch.notified());
}

}  // namespace
}  // namespace corvane
