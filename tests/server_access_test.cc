// `corvane server --group NAME` against real accounts: throwaway users and a
// group made for the test (as root, with useradd; skipped otherwise), each
// of them driving the socket with curl under its own uid.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "throwaway_accounts.h"

namespace {

using support::Child;
using support::RunResult;
using support::SimMachine;
using support::ThrowawayAccounts;

using support::kPong;

class ServerAccessTest : public support::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (const std::string why = ThrowawayAccounts::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    accounts_ = std::make_unique<ThrowawayAccounts>();
    group_ = accounts_->AddGroup("cvg");
    member_ = accounts_->AddUser("cvm", {"-N", "-G", group_});  // in the group as a supplementary member
    primary_ = accounts_->AddUser("cvp", {"-g", group_});       // the group is its primary group
    stranger_ = accounts_->AddUser("cvn", {"-N"});
    ASSERT_FALSE(HasFailure());
    // The throwaway users must reach the socket's folder.
    std::filesystem::permissions(machine_.dir(), std::filesystem::perms(0711));
  }

  void TearDown() override {
    server_.reset();
    accounts_.reset();
  }

  // GET /ping with curl, run as `user` with `group` as its process group
  // (ThrowawayAccounts::As); root when `user` is empty.
  RunResult PingAs(const std::string& user, const std::string& group,
                   ThrowawayAccounts::Groups groups = ThrowawayAccounts::kInitGroups) {
    std::vector<std::string> argv;
    if (!user.empty()) argv = ThrowawayAccounts::As(user, group, groups);
    argv.insert(argv.end(),
                {"/usr/bin/curl", "-sS", "--max-time", "10", "--unix-socket", sock_, "http://localhost/ping"});
    return support::Run(argv, machine_.env());
  }

  std::unique_ptr<ThrowawayAccounts> accounts_;
  std::string group_, member_, primary_, stranger_;
};

TEST_F(ServerAccessTest, GroupMembersAndRootAreServedOthersRefusedAndLogged) {
  StartServer({"--group", group_});
  const group* g = getgrnam(group_.c_str());
  ASSERT_NE(g, nullptr);
  struct stat st;
  ASSERT_EQ(lstat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, g->gr_gid);

  // The peer's credentials carry only its process group: a supplementary
  // member is found in the account database.
  EXPECT_EQ(PingAs("", "").out, kPong);
  EXPECT_EQ(PingAs(member_, "users").out, kPong) << "a supplementary member";
  EXPECT_EQ(PingAs(primary_, group_, ThrowawayAccounts::kClearGroups).out, kPong) << "the group is its own";

  // Someone else cannot even open the socket file...
  RunResult stranger = PingAs(stranger_, "users");
  EXPECT_NE(stranger.status, 0);
  EXPECT_EQ(stranger.out, "");
  const std::string before = Log();
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << "no connection reached the server: " << before;
  // ...and should its bits be widened, the server still closes the
  // connection at once and says so, once.
  ASSERT_EQ(chmod(sock_.c_str(), 0666), 0);
  stranger = PingAs(stranger_, "users");
  EXPECT_NE(stranger.status, 0);
  EXPECT_EQ(stranger.out, "");
  const passwd* who = getpwnam(stranger_.c_str());
  ASSERT_NE(who, nullptr);
  const std::string refused = "http: refused a connection from uid " + std::to_string(who->pw_uid) + " (gid " +
                              std::to_string(who->pw_gid) + ", pid ";
  ASSERT_TRUE(server_->WaitForOutput(refused));
  const std::string log = Log();
  EXPECT_NE(log.find("): not root and not in group " + group_ + "\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // A member is still served after the refusal, even from a process that
  // has dropped its supplementary groups.
  EXPECT_EQ(PingAs(member_, "users", ThrowawayAccounts::kClearGroups).out, kPong);
}

TEST_F(ServerAccessTest, AnUnknownGroupIsAClearErrorAtStart) {
  const RunResult r = machine_.Corvane({"server", "-l", sock_, "--group", group_ + "-none"});
  EXPECT_EQ(r.out, "启动代理服务失败： unknown group \"" + group_ + "-none\"\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(machine_.dir() + "/run")) << "nothing was prepared";
}

}  // namespace
