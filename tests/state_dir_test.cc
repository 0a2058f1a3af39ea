// The folder check and the state folder's files, in a folder of the test's
// own: what is refused, what passes, and that files are reached through the
// folder the check found, whatever happens to its path later.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/state_dir.h"
#include "support/file_text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class StateDirTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& name, mode_t bits) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(path);
    EXPECT_EQ(chmod(path.c_str(), bits), 0);
    return path;
  }

  std::string dir_;
};

std::string Checked(const std::string& path, bool sticky_ok) {
  const Status checked = CheckOwnedFolder(path, sticky_ok);
  return checked ? "ok" : checked.error().text();
}

TEST_F(StateDirTest, CheckFollowsThePathAsTheKernelWould) {
  const std::string open = Make("open", 0777);
  const std::string safe = Make("safe", 0755);
  fs::create_directory_symlink(open, dir_ + "/to-open");
  fs::create_directory_symlink("safe", dir_ + "/to-safe");  // relative to its folder
  const std::string sticky = Make("sticky", 01777);
  std::ofstream(dir_ + "/file") << "x";
  const struct {
    std::string path;
    bool sticky_ok;
    std::string want;
  } cases[] = {
      {safe, false, "ok"},
      {dir_ + "/to-safe", false, "ok"},
      {dir_ + "/to-safe/../safe/.", false, "ok"},
      {sticky, true, "ok"},
      {sticky, false,
       "bad ownership or modes for folder " + sticky + ": writable by group or others (bits 1777); fix: chmod go-w " +
           sticky},
      // A link of root's leads to the folder that counts.
      {dir_ + "/to-open", false,
       "bad ownership or modes for folder " + open + " (on the way to " + dir_ +
           "/to-open): writable by group or others (bits 0777); fix: chmod go-w " + open},
      // A safe folder is no safer for being reached through an open one.
      {open + "/../safe", false,
       "bad ownership or modes for folder " + open + " (on the way to " + open +
           "/../safe): writable by group or others (bits 0777); fix: chmod go-w " + open},
      {dir_ + "/file", false, "check folder " + dir_ + "/file: " + dir_ + "/file: not a directory"},
      {dir_ + "/none", false, "check folder " + dir_ + "/none: lstat " + dir_ + "/none: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Checked(c.path, c.sticky_ok), c.want) << c.path;

  // A relative path is taken from the working directory.
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EQ(Checked("safe", false), "ok");
  EXPECT_TRUE(Checked("open", false).starts_with("bad ownership or modes for folder " + dir_ + "/open (on the way"))
      << Checked("open", false);
  fs::current_path(saved);
}

TEST_F(StateDirTest, FilesAreReadAndWrittenInTheFolderThatWasChecked) {
  const std::string path = dir_ + "/a/b";
  Result<StateDir> opened = StateDir::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  StateDir state = std::move(*opened);
  struct stat st;
  for (const std::string& made : {dir_ + "/a", path}) {
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }

  Result<std::optional<std::string>> absent = state.Read("kept.json", 16);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(state.Remove("kept.json"));
  ASSERT_TRUE(state.WriteAtomically("kept.json", "0123456789abcdef"));
  ASSERT_EQ(lstat((path + "/kept.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(support::FileText(path + "/kept.json"), "0123456789abcdef");
  Result<std::optional<std::string>> whole = state.Read("kept.json", 16);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, "0123456789abcdef");
  Result<std::optional<std::string>> over = state.Read("kept.json", 15);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), path + "/kept.json: larger than 15 bytes");

  Result<std::string> aside = state.SetAside("kept.json");
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_TRUE(aside->starts_with("kept.json.bad-")) << *aside;
  EXPECT_EQ(support::FileText(path + "/" + *aside), "0123456789abcdef");
  EXPECT_FALSE(fs::exists(path + "/kept.json"));

  // The folder is moved away and a link put in its place: the state stays
  // in the folder that was opened.
  ASSERT_EQ(rename(path.c_str(), (dir_ + "/moved").c_str()), 0);
  fs::create_directory_symlink(Make("elsewhere", 0700), path);
  ASSERT_TRUE(state.WriteAtomically("kept.json", "{}"));
  EXPECT_EQ(support::FileText(dir_ + "/moved/kept.json"), "{}");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/kept.json"));
  for (const auto& entry : fs::directory_iterator(dir_ + "/moved"))
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  EXPECT_TRUE(state.Remove("kept.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/moved/kept.json"));

  // Opened again by its path, the link is refused.
  Result<StateDir> link = StateDir::Open(path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "bad ownership or modes for folder " + path +
                                     ": it is a symbolic link; fix: name the folder it points to instead, or put a "
                                     "folder in its place");
}

// A state file with a second name is a hard link someone made: it is
// refused, wherever the other name is, and read again once it is the only one.
TEST_F(StateDirTest, AFileWithMoreThanOneLinkIsNotRead) {
  const std::string path = Make("state", 0700);
  Result<StateDir> opened = StateDir::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  const struct {
    const char* what;
    std::string other;  // the file's other name
  } cases[] = {
      {"a file elsewhere linked in", dir_ + "/planted"},
      {"a second name in the folder", path + "/kept.json.copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(opened->WriteAtomically("kept.json", "{}"));
    ASSERT_EQ(link((path + "/kept.json").c_str(), c.other.c_str()), 0) << std::strerror(errno);
    Result<std::optional<std::string>> read = opened->Read("kept.json", 16);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), path + "/kept.json: has 2 links, not one");
    ASSERT_EQ(unlink(c.other.c_str()), 0);
    read = opened->Read("kept.json", 16);
    ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().text());
    EXPECT_EQ(**read, "{}");
  }
}

// A file that another user owns, or that group or others may write, may
// hold anyone's words: it is refused with what to change.
TEST_F(StateDirTest, AFileAnotherUserCouldWriteIsNotRead) {
  const std::string path = Make("state", 0700);
  Result<StateDir> opened = StateDir::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->WriteAtomically("kept.json", "{}"));
  const std::string file = path + "/kept.json";
  ASSERT_EQ(chmod(file.c_str(), 0620), 0);
  Result<std::optional<std::string>> read = opened->Read("kept.json", 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "bad ownership or modes for file " + file +
                                     ": writable by group or others (bits 0620); fix: chmod go-w " + file);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(opened->Read("kept.json", 16));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(file.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    read = opened->Read("kept.json", 16);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "bad ownership or modes for file " + file +
                                       ": owned by uid 12345, not by root; fix: chown root " + file);
  }
}

}  // namespace
}  // namespace corvane
