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

TEST(InotifyFileWatch, TellsOfItsFileOnceForEachChange) {
  support::WatchedFile f;
  support::ReplaceFile(f.path + "/other.plist", "x");  // another file of the folder is nothing
  EXPECT_EQ(f.watch.Wait(-1, 0), Event::kTimedOut);
  for (const char* text : {"2", "3"}) {
    support::ReplaceFile(f.file, text);
    EXPECT_EQ(f.watch.Wait(-1, support::kWatchPatienceMs), Event::kChanged);
    EXPECT_EQ(f.watch.Wait(-1, 0), Event::kTimedOut);
  }
  std::ofstream(f.file, std::ios::app) << "4";
  EXPECT_EQ(f.watch.Wait(-1, support::kWatchPatienceMs), Event::kChanged);
  EXPECT_EQ(f.watch.Wait(-1, 0), Event::kTimedOut);
}

}  // namespace
}  // namespace corvane
