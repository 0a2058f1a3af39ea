// inotify watches the file itself: it tells of its own file alone, and once
// for each change.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "watched_folder.h"

namespace corvane {
namespace {

using Event = platform::FileWatch::Event;
using support::kWatchPatienceMs;
using support::ReplaceFile;

TEST(InotifyFileWatch, TellsOfItsFileOnceForEachChange) {
  support::WatchedFolder folder;
  ReplaceFile(folder.file, "1");
  platform::FileWatch watch(folder.file);
  ReplaceFile(folder.path + "/other.plist", "x");  // another file of the folder is nothing
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
  ReplaceFile(folder.file, "2");
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
  std::ofstream(folder.file, std::ios::app) << "3";
  EXPECT_EQ(watch.Wait(-1, kWatchPatienceMs), Event::kChanged);
  EXPECT_EQ(watch.Wait(-1, 0), Event::kTimedOut);
}

}  // namespace
}  // namespace corvane
