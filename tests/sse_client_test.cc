// A client no one here wrote: tests/sse_client/follow.mjs parses GET
// /events with eventsource-parser from the npm registry (installed by
// scripts/setup.sh, pinned by its package-lock.json), rebuilds the settings
// from the events and checks each event as it comes. Here the built server
// is driven by hand, by a hold and by its guard, with a connection dropped
// in the middle and resumed.
#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "holds_fixture.h"

namespace {

using support::Child;
using support::RunResult;

const std::string kClientDir = std::string(CORVANE_SOURCE_DIR) + "/tests/sse_client";

class SseClientTest : public support::GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    node_ = support::Interpreter("node");
    ASSERT_FALSE(node_.empty()) << "no node here: scripts/setup.sh installs it";
    struct stat parser {};
    ASSERT_EQ(stat((kClientDir + "/node_modules/eventsource-parser/package.json").c_str(), &parser), 0)
        << "eventsource-parser is not installed: scripts/setup.sh installs it";
  }

  std::unique_ptr<Child> Follow(const std::string& last_id = {}) {
    std::vector<std::string> argv = {node_, kClientDir + "/follow.mjs", sock_};
    if (!last_id.empty()) argv.push_back(last_id);
    return std::make_unique<Child>(argv, machine_.env());
  }

  // Ends the follower: it compares what it rebuilt with GET /services.
  void ExpectAllWell(std::unique_ptr<Child>& follower) {
    follower->Kill(SIGTERM);
    const RunResult r = follower->Wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rebuilt: as GET /services\n"), std::string::npos) << r.out;
  }

  std::string node_;
};

TEST_F(SseClientTest, ParsesFollowsAndResumesWhereItWasCutOff) {
  SetWebByHand("user.example", 8080);
  StartGuardingServer();
  std::unique_ptr<Child> follower = Follow();
  ASSERT_TRUE(follower->WaitForOutput("first of the stream: settings\n")) << follower->OutSoFar();
  EXPECT_TRUE(follower->WaitForOutput("retry 2000\n")) << follower->OutSoFar();

  std::unique_ptr<Child> holder = Hold(kGuardedWeb);
  ASSERT_TRUE(follower->WaitForOutput(R"("by":"helper"})", std::chrono::seconds(60))) << follower->OutSoFar();
  SetWebByHand("other.example", 3128);
  ASSERT_TRUE(follower->WaitForOutput("\nput ", std::chrono::seconds(60))) << follower->OutSoFar();
  ASSERT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1)));

  // Cut off: what happens meanwhile comes when it resumes, and nothing else.
  follower->Kill(SIGUSR1);
  ASSERT_TRUE(follower->WaitForOutput("dropped after ")) << follower->OutSoFar();
  SetWebByHand("other.example", 3129);
  ASSERT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1)));
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  follower->Kill(SIGUSR2);
  ASSERT_TRUE(follower->WaitForOutput("resuming after ")) << follower->OutSoFar();
  ASSERT_TRUE(follower->WaitForOutput(R"(added )", std::chrono::seconds(60))) << follower->OutSoFar();
  const std::string out = follower->OutSoFar();
  const std::string resumed = out.substr(out.find("resuming after "));
  EXPECT_EQ(resumed.find("first of the stream: settings"), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("\nput "), std::string::npos) << resumed;

  End(holder);
  ASSERT_TRUE(follower->WaitForOutput("\nhold_ended ", std::chrono::seconds(60))) << follower->OutSoFar();
  ExpectAllWell(follower);

  // One too far behind (here: an id from before anything was kept) starts
  // again from a reset settings.
  std::unique_ptr<Child> late = Follow("1");
  ASSERT_TRUE(late->WaitForOutput("first of the stream: settings (reset)\n")) << late->OutSoFar();
  ExpectAllWell(late);
}

}  // namespace
