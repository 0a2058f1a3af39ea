// The change pipeline on the simulator in process: what a change runs, in
// which rounds, and what a ledger keeps of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/change.h"
#include "ledger/ledger.h"
#include "engine/plan.h"
#include "support/sim_runner.h"

namespace corvane {
namespace {

struct Machine {
  std::shared_ptr<support::SimRunner> tool = std::make_shared<support::SimRunner>();
  Engine engine{tool, [] { return Result<InterfaceSnapshot>(InterfaceSnapshot{{"en0", true, true, 1}}); }};

  std::shared_ptr<Ledger> MemoryLedger() {
    LedgerOptions options;
    options.engine = engine;
    return Ledger::Open(std::move(options)).value();
  }
  // The kinds of invocation in the order they ran: "list", "get", "set".
  std::vector<std::string> Rounds() const {
    std::vector<std::string> kinds;
    for (const Invocation& args : tool->Log()) {
      const std::string kind = args[0].starts_with("-list") ? "list" : args[0].substr(0, 4) == "-get" ? "get" : "set";
      if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    return kinds;
  }
};

TEST(Change, ARecordedChangeListsOnceReadsOnceThenSets) {
  Machine m;
  std::shared_ptr<Ledger> ledger = m.MemoryLedger();
  // Without a bypass: the values it takes and what it keeps come from the
  // same read round.
  ASSERT_TRUE(ledger->Change(ChangeRequest::Proxy("127.0.0.1:7890", "", "", false), std::nullopt));
  EXPECT_EQ(m.Rounds(), (std::vector<std::string>{"list", "get", "set"}));
  EXPECT_EQ(m.tool->Log().size(), 1u + 3 * 6 + 3 * 6);
  EXPECT_EQ(ledger->MarkedFieldCount(), 3u * 6);

  // Without a ledger, only the value it takes is read.
  m.tool->ClearLog();
  ASSERT_TRUE(RunChange(m.engine, ChangeRequest::Proxy("127.0.0.1:7890", "", "Wi-Fi", false)));
  EXPECT_EQ(m.Rounds(), (std::vector<std::string>{"get", "set"}));
  EXPECT_EQ(m.tool->Log().front(), (Invocation{"-getproxybypassdomains", "Wi-Fi"}));
}

TEST(Change, AChangeThatFailsItsChecksKeepsNothing) {
  const struct {
    const char* name;
    ChangeRequest request;
    const char* error;
    std::vector<std::string> rounds;  // what ran before the check failed
  } cases[] = {
      {"an address without a port", ChangeRequest::Proxy("10.0.0.1", "", "", false), "invalid proxy address: 10.0.0.1",
       {}},
      {"no address given or set", ChangeRequest::Proxy("", "x", "", false), "invalid proxy address: ",
       {"list", "get"}},
      {"a NUL in the device", ChangeRequest::Disable(std::string("Wi-Fi\0x", 7), false),
       "网络服务名含有 NUL 字符: \"Wi-Fi\\x00x\"", {}},
      {"no URL given or kept", ChangeRequest::Pac("", "Wi-Fi", false),
       "未指定 PAC URL，服务 Wi-Fi 也没有已设置的 PAC URL", {"get"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::shared_ptr<Ledger> ledger = m.MemoryLedger();
    Result<Holder> self = Ledger::Identify(IdentifyProcess(getpid()), getuid());
    ASSERT_TRUE(self);
    Status status = ledger->Change(c.request, *self);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_EQ(m.Rounds(), c.rounds);
    EXPECT_EQ(ledger->MarkedFieldCount(), 0u);
    EXPECT_EQ(ledger->HoldCount(), 0u);
  }
}

TEST(Change, AFailedReadFailsARecordedChangeBeforeAnySet) {
  Machine m;
  std::shared_ptr<Ledger> ledger = m.MemoryLedger();
  sim::Knobs knobs;
  knobs.fail = sim::ParseFailList("-getproxyautodiscovery");
  m.tool->SetKnobs(knobs);
  Status status = ledger->Change(ChangeRequest::Disable("Wi-Fi", false), std::nullopt);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("读取当前设置 networksetup [-getproxyautodiscovery Wi-Fi] 时出错: "))
      << status.error().text();
  EXPECT_EQ(m.Rounds(), (std::vector<std::string>{"get"}));
  EXPECT_EQ(ledger->MarkedFieldCount(), 0u);
}

// A guard's pass that began before POST /restore ended every hold gives a
// service that appeared meanwhile nothing: the hold it worked for is gone,
// and no new one starts.
TEST(Change, AGuardPassAfterEveryHoldEndedStartsNoHold) {
  Machine m;
  const std::string dir = testing::TempDir() + "change_test." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string watched = dir + "/preferences.plist";
  std::ofstream(watched) << "1";
  // Shared with the guard's thread, which may still log after the test.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
    bool armed = false, reached = false, released = false;
  };
  auto shared = std::make_shared<Shared>();
  LedgerOptions options;
  options.engine = m.engine;
  options.watch_file = watched;
  options.log = [shared](std::string_view line) {
    std::lock_guard lock(shared->mu);
    shared->log.emplace_back(line);
    shared->cv.notify_all();
  };
  std::shared_ptr<Ledger> ledger = Ledger::Open(std::move(options)).value();
  Result<Holder> self = Ledger::Identify(IdentifyProcess(getpid()), getuid());
  ASSERT_TRUE(self);
  ASSERT_TRUE(ledger->Change(ChangeRequest::Proxy("10.0.0.1:1", "", "", false), *self, /*guard=*/true));

  // The guard's next pass stops at its listing, where a new service shows.
  m.tool->SetHook([shared, tool = m.tool.get()](const Invocation& args) {
    std::unique_lock lock(shared->mu);
    if (!shared->armed || args[0] != "-listnetworkserviceorder") return;
    shared->armed = false;
    tool->Answer({"-createnetworkservice", "Dock", "Wi-Fi"});
    shared->reached = true;
    shared->cv.notify_all();
    shared->cv.wait(lock, [&] { return shared->released; });
  });
  {
    std::lock_guard lock(shared->mu);
    shared->armed = true;
  }
  // The file is replaced until the guard has seen it.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 600) << "the guard never looked";
    std::ofstream(dir + "/next") << i;
    std::filesystem::rename(dir + "/next", watched);
    std::unique_lock lock(shared->mu);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->reached; })) break;
  }
  ASSERT_TRUE(ledger->RestoreAll());
  const std::string dock = m.tool->Settings("Dock");
  {
    std::unique_lock lock(shared->mu);
    shared->released = true;
    shared->cv.notify_all();
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(60), [&] {
      const auto& log = shared->log;
      return std::find(log.begin(), log.end(), "guard: new service Dock: guard: the hold has ended") != log.end();
    }));
  }
  EXPECT_EQ(ledger->HoldCount(), 0u);
  EXPECT_EQ(m.tool->Settings("Dock"), dock);
  ledger->Stop();
  std::filesystem::remove_all(dir);
}

TEST(Plan, ARestoreChangesOnlyWhatDiffersAndTurnsOffAfterItSets) {
  ServiceSettings now, want;
  now.Name = want.Name = "Wi-Fi";
  now.Web = {true, "a.example", 80, false};
  want.Web = {false, "b.example", 8080, false};
  now.SecureWeb = want.SecureWeb = {true, "c.example", 443, false};
  want.Socks = {true, "", 0, false};
  want.Bypass = {};
  now.Bypass = {"x"};
  want.PAC = {false, "http://p/"};
  ServicePlan plan = PlanRestore(want, now, kEveryField);
  EXPECT_EQ(plan.chains,
            (std::vector<InvocationChain>{
                {{"-setwebproxy", "Wi-Fi", "b.example", "8080"}, {"-setwebproxystate", "Wi-Fi", "off"}},
                {{"-setsocksfirewallproxystate", "Wi-Fi", "on"}},
                {{"-setproxybypassdomains", "Wi-Fi", "Empty"}},
                {{"-setautoproxyurl", "Wi-Fi", "http://p/"}, {"-setautoproxystate", "Wi-Fi", "off"}},
            }));
  EXPECT_EQ(plan.touched, kEveryField);
  // Only the fields asked for.
  EXPECT_EQ(PlanRestore(want, now, Bit(Field::kBypass)).chains.size(), 1u);
}

}  // namespace
}  // namespace corvane
