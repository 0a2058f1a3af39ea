// corvane watch as a user runs it: the built program following a simulated
// machine's state file while the simulator itself changes the settings,
// until a signal ends it.
#include <csignal>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace {

using support::Child;
using support::RunResult;
using support::SimMachine;
using Lines = std::vector<std::string>;
using nlohmann::json;

constexpr std::chrono::seconds kPatience(60);
const std::string kServices = "Wi-Fi=en0;USB 10/100/1000 LAN=en7";
const std::string kReady = "正在监视代理设置的变化";
const std::string kOff = R"({"enable":false,"host":"","port":0,"authenticated":false})";

std::string StateFile(const SimMachine& machine) { return machine.dir() + "/state/state"; }

// `corvane watch` on the machine's state file (made first, as a Mac has its
// preferences), once its first reading is done: a change from now on is
// one it must tell.
std::unique_ptr<Child> StartWatch(SimMachine& machine, Lines extra = {}) {
  EXPECT_EQ(machine.Sim({"-getwebproxy", "Wi-Fi"}).status, 0);
  Lines args = {"watch", "--watch-file", StateFile(machine)};
  args.insert(args.end(), extra.begin(), extra.end());
  std::unique_ptr<Child> watch = machine.StartCorvane(args);
  EXPECT_TRUE(watch->WaitForOutput(kReady, kPatience)) << watch->ErrSoFar();
  return watch;
}

// What watch printed, with each line's time (which no test can know)
// taken out: `{"type":"changed","service":…}`, as the tests write lines.
std::string Untimed(const std::string& out) {
  static const std::regex kTime(R"re("time":"[-0-9T:.]+Z",)re");
  return std::regex_replace(out, kTime, "");
}

// Waits until each of `lines` (as Untimed writes them) has been printed,
// whole.
void WaitForLines(Child& watch, const Lines& lines) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (const std::string& line : lines) {
    // What follows the line's time, then the line with its type.
    while (!watch.WaitForOutput(line.substr(line.find(',') + 1) + "\n", std::chrono::milliseconds(100)) ||
           Untimed(watch.OutSoFar()).find(line + "\n") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << line << "\nout:\n"
                                                            << watch.OutSoFar() << "err:\n"
                                                            << watch.ErrSoFar();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string Joined(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Ends the watch with `sig` and checks that it ended cleanly, having
// printed exactly `lines`.
void StopAndExpect(Child& watch, int sig, const Lines& lines) {
  watch.Kill(sig);
  const RunResult r = watch.Wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Untimed(r.out), Joined(lines));
}

long Listings(const SimMachine& machine) {
  const auto log = machine.Log();
  return std::count_if(log.begin(), log.end(), [](const auto& e) { return e.args[0] == "-listallnetworkservices"; });
}

TEST(Watch, EachChangeIsOneLineWithItsOldAndNewValue) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine, {"--check-interval", "3600"});
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  const std::string web = R"({"type":"changed","service":"Wi-Fi","fields":["web"],"old":{"web":)" + kOff +
                          R"(},"new":{"web":{"enable":true,"host":"127.0.0.1","port":7890,"authenticated":false}}})";
  WaitForLines(*watch, {web});
  // Two readings in all, the first and the one the change caused: the tool
  // is not run while nothing changes.
  EXPECT_EQ(Listings(machine), 2);

  // A write that changes nothing is no line; the next change is one.
  ASSERT_EQ(machine.Sim({"-setsocksfirewallproxystate", "USB 10/100/1000 LAN", "off"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setproxyautodiscovery", "USB 10/100/1000 LAN", "on"}).status, 0);
  const std::string discovery = R"({"type":"changed","service":"USB 10/100/1000 LAN","fields":["auto_discovery"],)"
                                R"("old":{"auto_discovery":false},"new":{"auto_discovery":true}})";
  WaitForLines(*watch, {discovery});
  StopAndExpect(*watch, SIGINT, {web, discovery});
}

TEST(Watch, AChangeOfManyWritesTellsEachFieldOnce) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine);
  // Six invocations at once, each replacing the state file.
  const RunResult change = machine.Corvane({"-d", "Wi-Fi", "proxy", "-s", "127.0.0.1:7890", "-b", "localhost"});
  ASSERT_TRUE(change.out.starts_with("代理设置成功")) << change.out;
  const json set = json::parse(R"({"enable":true,"host":"127.0.0.1","port":7890,"authenticated":false})");
  const json off = json::parse(kOff);
  using FieldChange = std::tuple<std::string, json, json>;  // field, old, new
  const std::set<FieldChange> want = {
      {"web", off, set}, {"secure_web", off, set}, {"socks", off, set}, {"bypass", json::array(), {"localhost"}}};
  // However the writes fell into readings, each field once, from its first
  // value to its last.
  std::set<FieldChange> told;
  std::size_t lines = 0;
  const auto read_told = [&](const std::string& out) {
    told.clear();
    lines = 0;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
      const json line = json::parse(out.substr(at, end - at));
      EXPECT_EQ(line["type"], "changed") << line;
      EXPECT_EQ(line["service"], "Wi-Fi") << line;
      for (const std::string field : line["fields"]) told.insert({field, line["old"][field], line["new"][field]});
    }
  };
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       told != want && std::chrono::steady_clock::now() < deadline;) {
    watch->WaitForOutput("\n", std::chrono::milliseconds(200));
    read_told(watch->OutSoFar());
    if (told != want) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  watch->Kill(SIGTERM);
  const RunResult r = watch->Wait();
  EXPECT_EQ(r.status, 0);
  read_told(r.out);
  EXPECT_EQ(told, want) << r.out;
  EXPECT_LE(lines, want.size()) << r.out;
}

TEST(Watch, ServicesThatComeAndGoAreToldWithTheirSettings) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine);
  ASSERT_EQ(machine.Sim({"-createnetworkservice", "USB Dock", "USB 10/100/1000 LAN"}).status, 0);
  const std::string settings = R"({"web":)" + kOff + R"(,"secure_web":)" + kOff + R"(,"socks":)" + kOff +
                               R"(,"bypass":["*.local","169.254/16"],"pac":{"enable":false,"url":""},)"
                               R"("auto_discovery":false})";
  const std::string added = R"({"type":"added","service":"USB Dock","settings":)" + settings + "}";
  WaitForLines(*watch, {added});
  ASSERT_EQ(machine.Sim({"-removenetworkservice", "USB Dock"}).status, 0);
  const std::string removed = R"({"type":"removed","service":"USB Dock","settings":)" + settings + "}";
  WaitForLines(*watch, {removed});
  StopAndExpect(*watch, SIGTERM, {added, removed});
}

TEST(Watch, EndsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    SimMachine machine(kServices);
    std::unique_ptr<Child> watch = StartWatch(machine);
    StopAndExpect(*watch, sig, {});
  }
}

TEST(Watch, TheSafetyCheckFindsWhatTheFileDoesNotShow) {
  SimMachine machine(kServices);
  const std::string quiet = machine.dir() + "/quiet";
  std::ofstream(quiet) << "never changes\n";
  ASSERT_EQ(machine.Sim({"-getwebproxy", "Wi-Fi"}).status, 0);
  std::unique_ptr<Child> watch = machine.StartCorvane({"watch", "--watch-file", quiet, "--check-interval", "1"});
  ASSERT_TRUE(watch->WaitForOutput(kReady, kPatience)) << watch->ErrSoFar();
  ASSERT_EQ(machine.Sim({"-setautoproxyurl", "Wi-Fi", "http://h/p.pac"}).status, 0);
  const std::string pac =
      R"({"type":"changed","service":"Wi-Fi","fields":["pac"],"old":{"pac":{"enable":false,"url":""}},)"
      R"("new":{"pac":{"enable":true,"url":"http://h/p.pac"}}})";
  WaitForLines(*watch, {pac});
  StopAndExpect(*watch, SIGINT, {pac});
}

TEST(Watch, AReadingThatFailsLaterIsReportedAndTheWatchGoesOn) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine);
  std::string saved;
  {
    std::ifstream file(StateFile(machine));
    saved.assign(std::istreambuf_iterator<char>(file), {});
  }
  // A state the simulator cannot read: every invocation of the reading fails.
  const auto replace = [&](const std::string& text) {
    std::ofstream(StateFile(machine) + ".new") << text;
    std::filesystem::rename(StateFile(machine) + ".new", StateFile(machine));
  };
  replace("not a state\n");
  // Standard error says why; standard output has a line of its own kind,
  // so that a program reading it knows its settings may be stale.
  ASSERT_TRUE(watch->WaitForOutput("查询代理设置失败： ", kPatience)) << watch->ErrSoFar();
  ASSERT_TRUE(watch->WaitForOutput(R"({"type":"read_failed",)", kPatience)) << watch->OutSoFar();
  replace(saved);
  ASSERT_EQ(machine.Sim({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "443"}).status, 0);
  const std::string secure = R"({"type":"changed","service":"Wi-Fi","fields":["secure_web"],"old":{"secure_web":)" +
                             kOff + R"(},"new":{"secure_web":{"enable":true,"host":"127.0.0.1","port":443,)"
                             R"("authenticated":false}}})";
  WaitForLines(*watch, {secure});
  watch->Kill(SIGINT);
  const RunResult r = watch->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  // However many readings failed, each is a read_failed line with a code
  // and the reason, and the change comes after them.
  std::string out = Untimed(r.out);
  ASSERT_TRUE(out.ends_with(secure + "\n")) << out;
  out.resize(out.size() - secure.size() - 1);
  ASSERT_FALSE(out.empty());
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const json line = json::parse(out.substr(at, end - at));
    EXPECT_EQ(line["type"], "read_failed") << line;
    EXPECT_EQ(line["code"], "tool_failed") << line;
    EXPECT_TRUE(line["message"].is_string()) << line;
  }
}

// A service that cannot be read is a read_failed line naming it, with the
// reason, and keeps its last known settings: it is no change.
TEST(Watch, AServiceThatCannotBeReadIsALineOfItsOwn) {
  SimMachine machine(kServices);
  machine.env()["NETWORKSETUP_SIM_FAIL"] = "-getproxyautodiscovery";
  std::unique_ptr<Child> watch = StartWatch(machine);
  watch->Kill(SIGTERM);
  const RunResult r = watch->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> services;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const json line = json::parse(r.out.substr(at, end - at));
    EXPECT_EQ(line["type"], "read_failed") << line;
    EXPECT_EQ(line["code"], "tool_failed") << line;
    services.push_back(line["service"]);
  }
  EXPECT_EQ(services, (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN"})) << r.out;
}

TEST(Watch, InitialPrintsTheSettingsFirst) {
  SimMachine machine(kServices);
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  std::unique_ptr<Child> watch = StartWatch(machine, {"--initial"});
  const std::string first = watch->OutSoFar();
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
  const json settings = json::parse(first);
  EXPECT_EQ(settings["type"], "settings");
  ASSERT_EQ(settings["services"].size(), 2u) << settings;
  EXPECT_EQ(settings["services"][0]["name"], "Wi-Fi");
  EXPECT_EQ(settings["services"][0]["web"]["host"], "127.0.0.1");
  EXPECT_EQ(settings["services"][1]["name"], "USB 10/100/1000 LAN");
  ASSERT_EQ(machine.Sim({"-setproxyautodiscovery", "Wi-Fi", "on"}).status, 0);
  const std::string discovery = R"({"type":"changed","service":"Wi-Fi","fields":["auto_discovery"],)"
                                R"("old":{"auto_discovery":false},"new":{"auto_discovery":true}})";
  WaitForLines(*watch, {discovery});
  StopAndExpect(*watch, SIGTERM, {Untimed(first.substr(0, first.size() - 1)), discovery});
}

TEST(Watch, WhatStopsItBeforeItWatchesIsOneLineOnStandardErrorAndStatusOne) {
  struct Case {
    Lines args;
    std::string fail;  // NETWORKSETUP_SIM_FAIL
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"--check-interval", "0"}, "", "监视代理设置失败： 无效的检查间隔 \"0\""},
      {{"--check-interval", "1m"}, "", "监视代理设置失败： 无效的检查间隔 \"1m\""},
      {{"--check-interval", ""}, "", "监视代理设置失败： 无效的检查间隔 \"\""},
      {{}, "-listallnetworkservices", "查询代理设置失败： 无法执行 networksetup 命令: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    SimMachine machine(kServices);
    if (!c.fail.empty()) machine.env()["NETWORKSETUP_SIM_FAIL"] = c.fail;
    Lines args = {"watch", "--watch-file", StateFile(machine)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = machine.Corvane(args);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(machine.Log().size(), c.fail.empty() ? 0u : 1u);
  }
}

}  // namespace
