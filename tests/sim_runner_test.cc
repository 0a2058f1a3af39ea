// SimRunner against the simulator binary: the same invocations, under the
// same knobs, must print the same bytes, end the same way and leave the same
// machine; then how Run orders, stops and judges chains.
#include "support/sim_runner.h"

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/tool_output.h"
#include "harness.h"
#include "sim/faults.h"
#include "sim/state.h"

namespace {

using corvane::Invocation;
using corvane::InvocationChain;
using corvane::RunOutcome;
using corvane::RunUntil;
using support::SimRunner;
using support::RunResult;
using support::SimMachine;

const std::string kServices = "Wi-Fi=en0;USB 10/100/1000 LAN=en7;*Bluetooth PAN=en5;L2TP=";
const std::vector<std::string> kServiceNames = {"Wi-Fi", "USB 10/100/1000 LAN", "Bluetooth PAN", "L2TP"};
const std::string kInvalid = "** Error: The parameters were not valid.";
const std::string kAdminPrefix =
    "修改代理设置需要管理员权限，请用 sudo 运行 corvane，或改用以 root 身份运行的 corvane server: ";

// Every form the engine uses, on a fresh machine, then changed and read
// back, then every kind of bad invocation, then read again: each runs
// after the ones before it, on both machines.
const std::vector<Invocation> kInvocations = {
    {"-listnetworkserviceorder"},
    {"-listallnetworkservices"},
    {"-getwebproxy", "Wi-Fi"},
    {"-getsecurewebproxy", "Wi-Fi"},
    {"-getsocksfirewallproxy", "L2TP"},
    {"-getautoproxyurl", "Wi-Fi"},
    {"-getproxybypassdomains", "USB 10/100/1000 LAN"},
    {"-getproxyautodiscovery", "Bluetooth PAN"},
    {"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"},
    {"-setsecurewebproxy", "Wi-Fi", "::1", "443", "on", "user", "pass word"},
    {"-setsocksfirewallproxy", "Wi-Fi", "socks.example", "0", "off"},
    {"-setwebproxystate", "Wi-Fi", "off"},
    {"-setsecurewebproxystate", "Wi-Fi", "ON"},
    {"-setsocksfirewallproxystate", "Wi-Fi", "Off"},
    {"-setautoproxyurl", "USB 10/100/1000 LAN", "http://127.0.0.1:7890/proxy.pac?a&b"},
    {"-setautoproxystate", "USB 10/100/1000 LAN", "off"},
    {"-setproxyautodiscovery", "Bluetooth PAN", "on"},
    {"-setproxybypassdomains", "Wi-Fi", "*.local", "", "169.254/16"},
    {"-setproxybypassdomains", "L2TP", "localhost"},
    {"-setproxybypassdomains", "L2TP", "Empty"},
    {"-setwebproxy", "Bluetooth PAN", "h", "65535"},
    {"-getwebproxy", "Wi-Fi"},
    {"-getsecurewebproxy", "Wi-Fi"},
    {"-getsocksfirewallproxy", "Wi-Fi"},
    {"-getautoproxyurl", "USB 10/100/1000 LAN"},
    {"-getproxybypassdomains", "Wi-Fi"},
    {"-getproxybypassdomains", "L2TP"},
    {"-getproxyautodiscovery", "Bluetooth PAN"},
    {"-getwebproxy", "Bluetooth PAN"},
    // Bad invocations.
    {},
    {"-bogus", "Wi-Fi"},
    {"-getwebproxy"},
    {"-getwebproxy", "Nope"},
    {"-getwebproxy", "wi-fi"},
    {"-setwebproxy", "Nope", "h", "1"},
    {"-setwebproxy", "Wi-Fi", "h"},
    {"-setwebproxy", "Wi-Fi", "h", "65536"},
    {"-setwebproxy", "Wi-Fi", "h", "-1"},
    {"-setwebproxy", "Wi-Fi", "h", "1", "on", "user"},
    {"-setwebproxy", "Wi-Fi", "h", "1", "maybe"},
    {"-setwebproxystate", "Wi-Fi", "yes"},
    {"-setautoproxyurl", "Wi-Fi"},
    {"-setproxybypassdomains", "Wi-Fi"},
    {"-listallnetworkservices", "extra"},
    {"-getautoproxyurl", "Wi-Fi"},
    {"-getproxybypassdomains", "Wi-Fi"},
};

// One kind of machine: the binary's variables and the same knobs as data.
struct Scenario {
  const char* name;
  support::Env env;
  sim::Knobs knobs;
};

std::vector<Scenario> Scenarios() {
  const std::string fail = " -getsecurewebproxy, -setwebproxy:14 ,-setautoproxyurl:0,-getproxyautodiscovery:KILL,"
                           "-setproxyautodiscovery:300";
  return {
      {"older release", {}, {}},
      {"current release", {{"NETWORKSETUP_SIM_ERRORS", "current"}}, {.release = {.current_errors = true}}},
      {"no admin rights", {{"NETWORKSETUP_SIM_ADMIN", "no"}}, {.release = {.admin = false}}},
      {"faults", {{"NETWORKSETUP_SIM_FAIL", fail}}, {.fail = sim::ParseFailList(fail)}},
      {"faults on current release",
       {{"NETWORKSETUP_SIM_FAIL", fail}, {"NETWORKSETUP_SIM_ERRORS", "current"}},
       {.release = {.current_errors = true}, .fail = sim::ParseFailList(fail)}},
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SimRunnerTest, AnswersEveryInvocationAsTheSimulatorBinary) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    SimMachine machine(kServices);
    for (const auto& [name, value] : scenario.env) machine.env()[name] = value;
    // Two runners in step: one answers raw, the other runs and judges.
    SimRunner raw(kServices), judged(kServices);
    raw.SetKnobs(scenario.knobs);
    judged.SetKnobs(scenario.knobs);

    for (const Invocation& args : kInvocations) {
      SCOPED_TRACE(fmt::format("{}", args));
      const RunResult want = machine.Sim(args);
      ASSERT_EQ(want.err, "");
      const support::ToolRun got = raw.Answer(args);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.signal, want.signal);

      const RunOutcome outcome = judged.Run({{args}}, RunUntil::kAllEnded);
      ASSERT_EQ(outcome.chains.size(), 1u);
      const corvane::ChainOutcome& chain = outcome.chains[0];
      const std::string_view error_line = corvane::ToolErrorLine(want.out);
      if (want.status == 0 && error_line.empty()) {
        EXPECT_FALSE(chain.failure) << chain.failure->text();
        EXPECT_EQ(chain.outputs, std::vector<std::string>{want.out});
        EXPECT_FALSE(outcome.first_failed);
      } else {
        ASSERT_TRUE(chain.failure);
        EXPECT_TRUE(chain.failure->text().ends_with(error_line)) << chain.failure->text();
        EXPECT_TRUE(chain.outputs.empty());
        EXPECT_EQ(outcome.first_failed, 0u);
      }
      EXPECT_FALSE(chain.abandoned);
    }
    // The whole machine, in the binary's own state file.
    EXPECT_EQ(sim::Serialize(raw.Machine()), ReadFile(machine.dir() + "/state/state"));
    EXPECT_EQ(sim::Serialize(judged.Machine()), ReadFile(machine.dir() + "/state/state"));
    machine.env().erase("NETWORKSETUP_SIM_FAIL");
    for (const std::string& service : kServiceNames) EXPECT_EQ(judged.Settings(service), machine.Settings(service));
  }
}

TEST(SimRunnerTest, DefaultMachineIsFixed) {
  SimRunner runner;
  EXPECT_EQ(runner.Answer({"-listnetworkserviceorder"}).out,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
            "(2) USB 10/100/1000 LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n\n"
            "(3) Thunderbolt Bridge\n(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n\n");
  EXPECT_EQ(runner.Settings("Wi-Fi"),
            "URL: (null)\nEnabled: No\n"
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"
            "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"
            "There aren't any bypass domains set on Wi-Fi.\nAuto Proxy Discovery: Off\n");
  EXPECT_TRUE(runner.Log().empty());
}

// The verdict on each step, in the process runner's words.
TEST(SimRunnerTest, JudgesEachStepAsTheProcessRunner) {
  const struct {
    const char* name;
    sim::Knobs knobs;
    Invocation args;
    std::string failure;  // empty: success
  } cases[] = {
      {"success", {}, {"-setwebproxy", "Wi-Fi", "h", "1"}, ""},
      {"older release", {}, {"-getwebproxy", "Nope"}, "exit status 4: " + kInvalid},
      {"current release, exit 0 with an error line",
       {.release = {.current_errors = true}},
       {"-getwebproxy", "Nope"},
       "** Error: Unable to find item in network database."},
      {"no admin rights",
       {.release = {.admin = false}},
       {"-setwebproxy", "Wi-Fi", "h", "1"},
       kAdminPrefix + "exit status 14: ** Error: Command requires admin privileges."},
      {"no admin rights, reading", {.release = {.admin = false}}, {"-getwebproxy", "Wi-Fi"}, ""},
      {"failed option, its status", {.fail = {{.option = "-getwebproxy", .status = 2}}}, {"-getwebproxy", "Wi-Fi"},
       "exit status 2: " + kInvalid},
      {"failed option, current release",
       {.release = {.current_errors = true}, .fail = {{.option = "-getwebproxy"}}},
       {"-getwebproxy", "Wi-Fi"},
       kInvalid},
      {"failed option, another option", {.fail = {{.option = "-getwebproxy"}}}, {"-getsecurewebproxy", "Wi-Fi"}, ""},
      {"killed", {.fail = {{.option = "-getwebproxy", .kill = true}}}, {"-getwebproxy", "Wi-Fi"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimRunner runner;
    runner.SetKnobs(c.knobs);
    const RunOutcome outcome = runner.Run({{c.args}}, RunUntil::kAllEnded);
    const auto& failure = outcome.chains.at(0).failure;
    EXPECT_EQ(failure ? failure->text() : "", c.failure);
    EXPECT_EQ(runner.Log(), std::vector<Invocation>{c.args});
  }
}

TEST(SimRunnerTest, ArgumentWithNulFailsWithoutRunning) {
  SimRunner runner;
  int hooked = 0;
  runner.SetHook([&](const Invocation&) { ++hooked; });
  const RunOutcome outcome = runner.Run({{{"-setwebproxy", "Wi-Fi", std::string("h\0x", 3), "1"}}}, RunUntil::kAllEnded);
  ASSERT_TRUE(outcome.chains.at(0).failure);
  EXPECT_TRUE(outcome.chains[0].failure->text().starts_with("fork/exec networksetup: "))
      << outcome.chains[0].failure->text();
  EXPECT_EQ(hooked, 0);
  EXPECT_TRUE(runner.Log().empty());
  EXPECT_EQ(runner.Settings("Wi-Fi"), SimRunner().Settings("Wi-Fi"));
}

const Invocation kGetWeb = {"-getwebproxy", "Wi-Fi"};
const Invocation kSetWeb = {"-setwebproxy", "Wi-Fi", "h", "1"};
const Invocation kBad = {"-setwebproxy", "Nope", "h", "1"};
const Invocation kGetUrl = {"-getautoproxyurl", "L2TP"};
const Invocation kSetUrl = {"-setautoproxyurl", "L2TP", "http://pac/"};
const std::string kWebOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
const std::string kWebOn = "Enabled: Yes\nServer: h\nPort: 1\nAuthenticated Proxy Enabled: 0\n";

TEST(SimRunnerTest, ChainsRunRoundByRoundAndStopAtTheirFailure) {
  SimRunner runner(kServices);
  const RunOutcome outcome = runner.Run(
      {
          {kSetWeb, kGetWeb},
          {kBad, kGetWeb},
          {},
          {kGetUrl, kSetUrl, kGetUrl},
      },
      RunUntil::kAllEnded);
  // Every first step before any second one; nothing after a failure.
  EXPECT_EQ(runner.Log(), (std::vector<Invocation>{kSetWeb, kBad, kGetUrl, kGetWeb, kSetUrl, kGetUrl}));
  ASSERT_EQ(outcome.chains.size(), 4u);
  EXPECT_EQ(outcome.chains[0].outputs, (std::vector<std::string>{"", kWebOn}));
  EXPECT_FALSE(outcome.chains[0].failure);
  EXPECT_TRUE(outcome.chains[1].outputs.empty());
  ASSERT_TRUE(outcome.chains[1].failure);
  EXPECT_EQ(outcome.chains[1].failure->text(), "exit status 4: " + kInvalid);
  EXPECT_TRUE(outcome.chains[2].outputs.empty());
  EXPECT_FALSE(outcome.chains[2].failure);
  EXPECT_EQ(outcome.chains[3].outputs,
            (std::vector<std::string>{"URL: (null)\nEnabled: No\n", "", "URL: http://pac/\nEnabled: Yes\n"}));
  for (const auto& chain : outcome.chains) EXPECT_FALSE(chain.abandoned);
  EXPECT_EQ(outcome.first_failed, 1u);

  EXPECT_EQ(runner.Run({}, RunUntil::kAllEnded).chains.size(), 0u);
  EXPECT_EQ(runner.Log().size(), 6u);
}

TEST(SimRunnerTest, FirstFailedIsTheFirstInTime) {
  SimRunner runner(kServices);
  // Chain 0 fails in the second round, chain 2 in the first.
  const RunOutcome outcome = runner.Run({{kGetWeb, kBad}, {kGetWeb, kGetWeb}, {kBad}}, RunUntil::kAllEnded);
  EXPECT_EQ(outcome.first_failed, 2u);
  EXPECT_TRUE(outcome.chains[0].failure);
  EXPECT_FALSE(outcome.chains[1].failure);
  EXPECT_EQ(outcome.chains[1].outputs.size(), 2u);
  EXPECT_EQ(runner.Run({{kGetWeb}, {kGetUrl}}, RunUntil::kFirstFailure).first_failed, std::nullopt);
}

TEST(SimRunnerTest, FirstFailureReturnsAfterItsRound) {
  SimRunner runner(kServices);
  const RunOutcome outcome = runner.Run(
      {
          {kGetUrl},           // ended before the failure: not abandoned
          {kGetWeb, kGetWeb},  // one step read, one left
          {kBad, kGetWeb},     // the failure
          {kSetWeb},           // ran in the same round, never read
          {},                  // nothing to run
          {kSetUrl, kGetUrl},  // ran its first step, never read
      },
      RunUntil::kFirstFailure);
  EXPECT_EQ(runner.Log(), (std::vector<Invocation>{kGetUrl, kGetWeb, kBad, kSetWeb, kSetUrl}));
  EXPECT_EQ(outcome.first_failed, 2u);
  const bool abandoned[] = {false, true, false, true, false, true};
  const std::size_t outputs[] = {1, 1, 0, 0, 0, 0};
  ASSERT_EQ(outcome.chains.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome.chains[i].abandoned, abandoned[i]);
    EXPECT_EQ(outcome.chains[i].outputs.size(), outputs[i]);
    EXPECT_EQ(outcome.chains[i].failure.has_value(), i == 2);
  }
  // The unread steps took effect, as children already started would.
  EXPECT_EQ(runner.Answer(kGetWeb).out, kWebOn);
  EXPECT_EQ(runner.Answer(kGetUrl).out, "URL: http://pac/\nEnabled: Yes\n");
}

TEST(SimRunnerTest, HookRunsBeforeEachInvocationAndMayChangeTheMachine) {
  SimRunner runner(kServices);
  std::vector<Invocation> seen;
  runner.SetHook([&](const Invocation& args) {
    // The log holds only what ran before.
    EXPECT_EQ(runner.Log().size(), seen.size());
    seen.push_back(args);
    if (args == kGetWeb)
      runner.ChangeMachine([](sim::Machine& m) { m.Find("Wi-Fi")->proxies[sim::kWeb] = {true, "h", 1, false}; });
  });
  const RunOutcome outcome = runner.Run({{kGetUrl, kGetWeb}, {kSetUrl}}, RunUntil::kAllEnded);
  EXPECT_EQ(seen, (std::vector<Invocation>{kGetUrl, kSetUrl, kGetWeb}));
  EXPECT_EQ(seen, runner.Log());
  EXPECT_EQ(outcome.chains[0].outputs.at(1), kWebOn);
  runner.SetHook(nullptr);
  EXPECT_EQ(runner.Run({{kGetWeb}}, RunUntil::kAllEnded).chains[0].outputs.at(0), kWebOn);
}

// Another thread's Run waits in the hook until the test releases it; the
// invocation has not run meanwhile.
TEST(SimRunnerTest, HookCanHoldAnInvocation) {
  SimRunner runner(kServices);
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, released = false;
  runner.SetHook([&](const Invocation&) {
    std::unique_lock lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  RunOutcome outcome;
  std::thread engine([&] { outcome = runner.Run({{kSetWeb}}, RunUntil::kAllEnded); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(runner.Log().empty());
  EXPECT_EQ(runner.Answer(kGetWeb).out, kWebOff);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  engine.join();
  EXPECT_FALSE(outcome.chains.at(0).failure);
  EXPECT_EQ(runner.Answer(kGetWeb).out, kWebOn);
}

// Runs from many threads lose no change and no log entry.
TEST(SimRunnerTest, ConcurrentRunsLoseNothing) {
  SimRunner runner(kServices);
  constexpr int kThreads = 8, kSteps = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&runner, t] {
      InvocationChain chain;
      for (int s = 0; s < kSteps; ++s) chain.push_back({"-setproxybypassdomains", "Wi-Fi", fmt::format("{}.{}", t, s)});
      const std::string service = kServiceNames[t % kServiceNames.size()];
      InvocationChain own{{"-setwebproxy", service, "h", std::to_string(t)}};
      runner.Run({chain, own}, RunUntil::kAllEnded);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runner.Log().size(), static_cast<std::size_t>(kThreads * (kSteps + 1)));
  const sim::Machine machine = runner.Machine();
  for (const sim::Service& s : machine.services) EXPECT_TRUE(s.proxies[sim::kWeb].enabled) << s.name;
  ASSERT_EQ(machine.services[0].bypass.size(), 1u);
  EXPECT_TRUE(machine.services[0].bypass[0].ends_with(fmt::format(".{}", kSteps - 1)));
}

}  // namespace
