// Each user's holds are their own: two throwaway users in the socket's group
// hold settings through the built server, and a restore without a body ends
// only its caller's holds, unless root or a client approved by requirement
// asks.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "holds_fixture.h"
#include "support/executable_digest.h"
#include "throwaway_accounts.h"

namespace {

using support::Child;
using support::ThrowawayAccounts;

const std::string kLan = "USB 10/100/1000 LAN";

class HoldsUsersTest : public support::HoldsTest {
 protected:
  void SetUp() override {
    HoldsTest::SetUp();
    if (const std::string why = ThrowawayAccounts::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    accounts_ = std::make_unique<ThrowawayAccounts>();
    group_ = accounts_->AddGroup("cvh");
    first_ = accounts_->AddUser("cva", {"-g", group_});
    second_ = accounts_->AddUser("cvb", {"-g", group_});
    ASSERT_FALSE(HasFailure());
    std::filesystem::permissions(machine_.dir(), std::filesystem::perms(0711));
  }

  void TearDown() override {
    server_.reset();
    accounts_.reset();
  }

  std::vector<std::string> As(const std::string& user) const {
    return ThrowawayAccounts::As(user, group_, ThrowawayAccounts::kClearGroups);
  }

  // `user`'s client holding the web proxy of `device` at `server`.
  std::unique_ptr<Child> HoldAs(const std::string& user, const std::string& device, const std::string& server) {
    auto client = Hold(R"({"server":")" + server + R"(","device":")" + device + R"(","restore_on_exit":true})",
                       "/proxy", As(user));
    EXPECT_NE(client->OutSoFar().find("HTTP/1.1 204"), std::string::npos) << client->OutSoFar();
    return client;
  }

  // GET /services's holds: each one's uid and pid.
  std::set<std::pair<long long, long long>> Holds() {
    const std::string reply = CurlBody({"http://localhost/services"});
    const nlohmann::json body = nlohmann::json::parse(reply.substr(0, reply.size() - 3), nullptr, false);
    EXPECT_TRUE(body.is_object()) << reply;
    std::set<std::pair<long long, long long>> holds;
    if (body.is_object() && body.contains("holds"))
      for (const auto& hold : body["holds"]) holds.insert({hold.value("uid", -1LL), hold.value("pid", -1LL)});
    return holds;
  }

  std::unique_ptr<ThrowawayAccounts> accounts_;
  std::string group_, first_, second_;
};

// The second user holds one service and changes the first user's held
// service without a hold; their restore gives back both of theirs: the
// first user's service goes back to that user's hold, which lasts and
// still ends with its client.
TEST_F(HoldsUsersTest, AUsersRestoreEndsOnlyTheirOwnHolds) {
  StartServer({"--group", group_});
  const std::string before = Everything();
  const std::string lan = Web(kLan);
  std::unique_ptr<Child> first = HoldAs(first_, "Wi-Fi", "10.0.0.1:1");
  std::unique_ptr<Child> second = HoldAs(second_, kLan, "10.0.0.2:2");
  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.3:3","device":"Wi-Fi"})", As(second_)), "204");
  const long long first_uid = ThrowawayAccounts::UidOf(first_), second_uid = ThrowawayAccounts::UidOf(second_);
  EXPECT_EQ(Holds(), (std::set<std::pair<long long, long long>>{{first_uid, first->pid()},
                                                                {second_uid, second->pid()}}));

  ASSERT_EQ(Send("/restore", "", As(second_)), "204");
  EXPECT_EQ(Web(kLan), lan);
  EXPECT_EQ(Web(), WebOf("10.0.0.1", 1)) << "the first user's hold stands";
  EXPECT_EQ(Holds(), (std::set<std::pair<long long, long long>>{{first_uid, first->pid()}}));

  // The second user's client ending now gives nothing back; the first's
  // gives back the rest.
  second->Kill(SIGKILL);
  second->Wait();
  End(first);
  EXPECT_EQ(Everything(), before);
  EXPECT_TRUE(Holds().empty());
}

// Root, and a client that a requirement approved, end every user's holds.
TEST_F(HoldsUsersTest, RootAndApprovedClientsEndEveryonesHolds) {
  const struct {
    const char* who;
    bool approved;  // the second user's curl, approved by its digest; else root's
  } kCases[] = {{"root", false}, {"an approved client", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.who);
    std::vector<std::string> args = {"--group", group_};
    if (c.approved)
      for (const char* program : {"/usr/bin/curl", "/usr/bin/python3"})
        args.insert(args.end(), {"--allow-client", support::ExecutableDigest(program)});
    StartServer(args);
    const std::string before = Everything();
    std::unique_ptr<Child> first = HoldAs(first_, "Wi-Fi", "10.0.0.1:1");
    ASSERT_EQ(Send("/restore", "", c.approved ? As(second_) : std::vector<std::string>{}), "204");
    EXPECT_EQ(Everything(), before);
    EXPECT_TRUE(Holds().empty());
    first->Kill(SIGKILL);
    first->Wait();
    server_.reset();
  }
}

// A user's restore meets the ends of holders, theirs and another user's, in
// each order and at gaps from none to 50 ms: whatever the order, once both
// clients have ended and the restore has answered, every setting is as it
// was before and no hold is left.
TEST_F(HoldsUsersTest, ARestoreAndHoldersEndingInAnyOrderLeaveNothingBehind) {
  StartServer({"--group", group_});
  const std::string before = Everything();
  enum Order { kRestoreThenOther, kOtherThenRestore, kOwnThenRestore };
  for (Order order : {kRestoreThenOther, kOtherThenRestore, kOwnThenRestore}) {
    for (int gap_ms : {0, 5, 50}) {
      SCOPED_TRACE(testing::Message() << "order " << order << ", " << gap_ms << " ms apart");
      // Stacked on one service: the second user's hold over the first's.
      std::unique_ptr<Child> first = HoldAs(first_, "Wi-Fi", "10.0.0.1:1");
      std::unique_ptr<Child> second = HoldAs(second_, "Wi-Fi", "10.0.0.2:2");
      std::vector<std::string> restore = As(second_);
      restore.insert(restore.end(), {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--unix-socket", sock_, "-X", "POST", "http://localhost/restore"});
      auto kill = [](std::unique_ptr<Child>& client) {
        client->Kill(SIGKILL);
        client->Wait();
      };
      std::unique_ptr<Child> restoring;
      auto gap = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms)); };
      if (order == kRestoreThenOther) {
        restoring = std::make_unique<Child>(restore, machine_.env());
        gap();
        kill(first);
      } else {
        kill(order == kOtherThenRestore ? first : second);
        gap();
        restoring = std::make_unique<Child>(restore, machine_.env());
      }
      EXPECT_EQ(restoring->Wait().out, "204") << server_->ErrSoFar();
      if (first->Ended() == false) kill(first);
      if (second->Ended() == false) kill(second);
      EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << Everything();
      EXPECT_TRUE(Becomes([&] { return std::to_string(Holds().size()); }, "0"));
    }
  }
}

}  // namespace
