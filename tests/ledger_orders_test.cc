// The orders in which holders, give-backs, restores and the guard meet,
// through the built server on a simulated machine whose every invocation
// takes 100 ms, so that each give-back leaves room for what comes during
// it. Every save of the ledger is checked on the way (the harness asks the
// server for it): no mark names a missing hold.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "holds_fixture.h"
#include "base/platform.h"
#include "ledger/ledger_file.h"
#include "support/event_stream.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Child;
using support::EventStreamReader;
using support::GuardTest;
using support::HoldsTest;
using support::StreamEvent;

class LedgerOrdersTest : public HoldsTest {
 protected:
  // The server on a machine whose invocations take 100 ms each (the
  // test's own reads stay fast).
  void StartSlowServer(std::vector<std::string> more = {}) {
    machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "100";
    StartServer(std::move(more));
    machine_.env().erase("NETWORKSETUP_SIM_DELAY_MS");
  }

  static std::string Held(int i, const std::string& device = "Wi-Fi") {
    return fmt::format(R"({{"server":"10.0.0.{}:{}","bypass":"h{}.example","device":"{}","restore_on_exit":true}})", i,
                       i, i, device);
  }

  void Kill(std::unique_ptr<Child>& client) {
    client->Kill(SIGKILL);
    client->Wait();
  }
};

// How many stacked holders end, and how far apart.
struct StackedCase {
  int holders;
  std::chrono::milliseconds gap;
};

class StackedHoldersTest : public LedgerOrdersTest, public testing::WithParamInterface<StackedCase> {};

// Every order in which 2 and 3 stacked holders end, with gaps from none to
// more than a give-back takes: the user's own settings come back, the
// ledger ends empty, and each holder's end is told once, the last with the
// user's own values. One test for each count and gap, so that each takes
// a share of the time and they run side by side.
TEST_P(StackedHoldersTest, EndingInAnyOrderLeaveTheUsersOwnSettings) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartSlowServer();
  {
    const StackedCase c = GetParam();
    std::vector<int> order(static_cast<std::size_t>(c.holders));
    std::iota(order.begin(), order.end(), 0);
    do {
      SCOPED_TRACE(fmt::format("{} holders, ended in the order {}, {} ms apart", c.holders, fmt::join(order, " "),
                               c.gap.count()));
      EventStreamReader reader(sock_);
      ASSERT_TRUE(reader.Next()) << server_->ErrSoFar();  // the settings first
      std::vector<std::unique_ptr<Child>> holders;
      for (int i = 0; i < c.holders; ++i) holders.push_back(Hold(Held(i + 1)));
      ASSERT_EQ(Web(), WebOf(fmt::format("10.0.0.{}", c.holders), c.holders));
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k) std::this_thread::sleep_for(c.gap);
        Kill(holders[static_cast<std::size_t>(order[k])]);
      }
      EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << server_->ErrSoFar();
      EXPECT_TRUE(Becomes([&] { return std::to_string(KeptFileExists()); }, "0"));

      // One hold_ended for each holder; the last that gave anything back
      // gave back the user's own proxy.
      std::map<long long, int> ended;
      json last_given;
      while (ended.size() < holders.size()) {
        std::optional<StreamEvent> event = reader.Until("hold_ended", "");
        if (!event) break;
        const json data = json::parse(event->data);
        ++ended[data["pid"].get<long long>()];
        if (!data["gave_back"].empty()) last_given = data["gave_back"];
      }
      for (const auto& holder : holders) EXPECT_EQ(ended[holder->pid()], 1) << holder->pid();
      ASSERT_FALSE(last_given.empty());
      EXPECT_EQ(last_given[0]["settings"]["web"]["host"], "user.example") << last_given.dump();
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, StackedHoldersTest,
                         testing::Values(StackedCase{2, 0ms}, StackedCase{2, 100ms}, StackedCase{2, 300ms},
                                         StackedCase{3, 0ms}, StackedCase{3, 150ms}),
                         [](const testing::TestParamInfo<StackedCase>& info) {
                           return fmt::format("holders{}_gap{}ms", info.param.holders, info.param.gap.count());
                         });

// A restore of everything and a new held change on another service, in
// either order and overlapping: the new hold is either given back by the
// restore or outlives it, and either way its client's end leaves the
// user's own settings.
TEST_F(LedgerOrdersTest, ARestoreRacingANewHoldLeavesNoProxyBehind) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartSlowServer();
  for (std::chrono::milliseconds gap : {0ms, 50ms, 150ms, 300ms, 600ms}) {
    SCOPED_TRACE(fmt::format("the hold asked {} ms after the restore", gap.count()));
    std::unique_ptr<Child> first = Hold(Held(1));
    std::string restored;
    std::thread restore([&] { restored = Send("/restore", ""); });
    std::this_thread::sleep_for(gap);
    std::unique_ptr<Child> second = Hold(Held(2, "USB 10/100/1000 LAN"));
    restore.join();
    EXPECT_EQ(restored, "204");
    EXPECT_NE(second->OutSoFar().find("HTTP/1.1 204"), std::string::npos) << second->OutSoFar();
    Kill(second);
    Kill(first);
    EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << server_->ErrSoFar();
    EXPECT_TRUE(Becomes([&] { return std::to_string(KeptFileExists()); }, "0"));
  }
}

// A held change that lands in part: what landed goes back when its client
// ends, and what did not land is left as it was.
TEST_F(LedgerOrdersTest, AHoldThatLandedInPartGivesBackWhatLanded) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  machine_.env()["NETWORKSETUP_SIM_FAIL"] = "-setsocksfirewallproxy";
  StartServer();
  machine_.env().erase("NETWORKSETUP_SIM_FAIL");
  std::unique_ptr<Child> holder = Hold(Held(1));
  EXPECT_NE(holder->OutSoFar().find("-setsocksfirewallproxy"), std::string::npos) << holder->OutSoFar();
  EXPECT_EQ(Web(), WebOf("10.0.0.1", 1));
  End(holder);
  EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << server_->ErrSoFar();
  EXPECT_TRUE(Becomes([&] { return std::to_string(KeptFileExists()); }, "0"));
}

// A ledger that would outgrow what the helper reads back refuses the hold
// that would take it there, before anything is set; after the helper and
// every holder are killed, the restarted helper gives everything back.
TEST_F(LedgerOrdersTest, AHoldThatWouldOvergrowTheLedgerIsRefusedAndTheRestComesBack) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::string domains;
  for (int d = 0; d < 5000; ++d) domains += fmt::format("{}host{}.example.com", d ? "," : "", d);
  std::vector<std::unique_ptr<Child>> holders;
  bool refused = false;
  for (int i = 1; i <= 40 && !refused; ++i) {
    machine_.ClearLog();
    const std::string body = fmt::format(
        R"({{"server":"10.0.0.{}:{}","bypass":"{}","device":"Wi-Fi","restore_on_exit":true}})", i, i, domains);
    holders.push_back(Hold(body));
    const std::string reply = holders.back()->OutSoFar();
    if (reply.find("HTTP/1.1 204") != std::string::npos) continue;
    refused = true;
    EXPECT_NE(reply.find("restore_on_exit: cannot save the kept settings: the ledger would take more than"),
              std::string::npos)
        << reply;
    for (const support::LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << e.args[0];
  }
  ASSERT_TRUE(refused);
  server_->Kill(SIGKILL);
  server_->Wait();
  for (auto& holder : holders) Kill(holder);
  StartServer();
  EXPECT_EQ(Everything(), before) << server_->ErrSoFar();
  EXPECT_FALSE(KeptFileExists());
}

// Holds that could never end by their client's end (the system's first
// process, none at all, the helper itself) are taken as ended at the start,
// whatever the file says: what they set goes back.
TEST_F(LedgerOrdersTest, HoldsOfProcessesThatNeverEndAreEndedAtTheStart) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "10.0.0.1", "1"}).status, 0);
  // What a helper would have written for a hold of pid 1 on Wi-Fi's web
  // proxy, with the start time pid 1 has now.
  std::string start;
  ASSERT_TRUE(corvane::platform::ProcessStartTime(1, &start));
  corvane::LedgerState state;
  corvane::ServiceSettings user, held;
  user.Name = held.Name = "Wi-Fi";
  user.Web = {true, "user.example", 8080, false};
  held.Web = {true, "10.0.0.1", 1, false};
  corvane::ServiceRecord record{"Wi-Fi", user, held, user, {}};
  record.marks[corvane::FieldIndex(corvane::Field::kWeb)] = corvane::FieldMark{1, false, false};
  state.services.push_back(record);
  corvane::HoldRecord hold;
  hold.id = 1;
  hold.holder = {{1, start}, 0};
  hold.values = {held};
  hold.fields = {corvane::Bit(corvane::Field::kWeb)};
  state.holds.push_back(hold);
  std::filesystem::create_directories(state_);
  std::filesystem::permissions(state_, std::filesystem::perms::owner_all);
  std::ofstream(state_ + "/kept.json") << corvane::EncodeLedger(state);
  StartServer();
  EXPECT_EQ(Everything(), before) << server_->ErrSoFar();
  EXPECT_NE(server_->ErrSoFar().find("process 1 ended while the helper was not running"), std::string::npos);
  EXPECT_FALSE(KeptFileExists());
}

class GuardOrdersTest : public GuardTest {};

// A guarded hold that took its proxy and bypass from the current settings
// gives a new service that same proxy and bypass.
TEST_F(GuardOrdersTest, ANewServiceGetsTheResolvedProxyAndBypass) {
  SetWebByHand("held.example", 3128);
  ASSERT_EQ(machine_.Sim({"-setproxybypassdomains", "Wi-Fi", "a.example", "b.example"}).status, 0);
  StartGuardingServer();
  std::unique_ptr<Child> holder = Hold(R"({"restore_on_exit":true,"guard":true})");
  ASSERT_NE(holder->OutSoFar().find("HTTP/1.1 204"), std::string::npos) << holder->OutSoFar();
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  EXPECT_TRUE(Becomes([&] { return Web("Dock"); }, WebOf("held.example", 3128))) << server_->ErrSoFar();
  // Its bypass list is set beside the proxy, not after it.
  EXPECT_TRUE(Becomes([&] { return machine_.Sim({"-getproxybypassdomains", "Dock"}).out; }, "a.example\nb.example\n"))
      << server_->ErrSoFar();
}

// A guarded hold outlives a restart of the helper: the restarted helper
// guards it as the first one did, and gives it back when its client ends.
TEST_F(GuardOrdersTest, AGuardOutlivesAHelperRestart) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartGuardingServer();
  std::unique_ptr<Child> holder =
      Hold(R"({"server":"10.0.0.1:1","device":"Wi-Fi","restore_on_exit":true,"guard":true})");
  server_->Kill(SIGKILL);
  server_->Wait();
  StartGuardingServer();
  SetWebByHand("other.example", 3128);
  EXPECT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1))) << server_->ErrSoFar();
  End(holder);
  // The other program's value, put back by the guard, is the user's own now.
  EXPECT_EQ(Web(), WebOf("other.example", 3128));
  SetWebByHand("user.example", 8080);
  EXPECT_EQ(Everything(), before);
  EXPECT_FALSE(KeptFileExists());
}

// A put that fails is not told as done: no "put back" entry and no put
// event, and the guard says it could not.
TEST_F(GuardOrdersTest, APutThatFailsIsNotToldAsDone) {
  InstallRefusingTool();
  StartGuardingServer();
  std::unique_ptr<Child> holder =
      Hold(R"({"server":"10.0.0.1:1","device":"Wi-Fi","restore_on_exit":true,"guard":true})");
  EventStreamReader reader(sock_);
  ASSERT_TRUE(reader.Next()) << server_->ErrSoFar();
  RefuseChanges(true);
  SetWebByHand("other.example", 3128);
  ASSERT_TRUE(server_->WaitForOutput("guard: cannot put back: ", 60s)) << server_->ErrSoFar();
  EXPECT_EQ(server_->ErrSoFar().find("put back\n"), std::string::npos) << server_->ErrSoFar();
  std::vector<StreamEvent> passed;
  reader.Until("changed", "other.example", &passed);
  for (const StreamEvent& e : passed) EXPECT_NE(e.name, "put") << e.data;
  EXPECT_EQ(Web(), WebOf("other.example", 3128));
  RefuseChanges(false);
}

}  // namespace
