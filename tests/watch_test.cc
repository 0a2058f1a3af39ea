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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using support::Child;
using support::RunResult;
using support::SimMachine;
using Lines = std::vector<std::string>;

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

// Waits until each of `lines` has been printed, whole.
void WaitForLines(Child& watch, const Lines& lines) {
  for (const std::string& line : lines)
    ASSERT_TRUE(watch.WaitForOutput(line + "\n", kPatience)) << "waiting for " << line << "\nout:\n"
                                                              << watch.OutSoFar() << "err:\n"
                                                              << watch.ErrSoFar();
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
  EXPECT_EQ(r.out, Joined(lines));
}

long Listings(const SimMachine& machine) {
  const auto log = machine.Log();
  return std::count_if(log.begin(), log.end(), [](const auto& e) { return e.args[0] == "-listallnetworkservices"; });
}

TEST(Watch, EachChangeIsOneLineWithItsOldAndNewValue) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine, {"--check-interval", "3600"});
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  const std::string web = R"({"change":"changed","service":"Wi-Fi","field":"web","old":)" + kOff +
                          R"(,"new":{"enable":true,"host":"127.0.0.1","port":7890,"authenticated":false}})";
  WaitForLines(*watch, {web});
  // Two readings in all, the first and the one the change caused: the tool
  // is not run while nothing changes.
  EXPECT_EQ(Listings(machine), 2);

  // A write that changes nothing is no line; the next change is one.
  ASSERT_EQ(machine.Sim({"-setsocksfirewallproxystate", "USB 10/100/1000 LAN", "off"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setproxyautodiscovery", "USB 10/100/1000 LAN", "on"}).status, 0);
  const std::string discovery =
      R"({"change":"changed","service":"USB 10/100/1000 LAN","field":"auto_discovery","old":false,"new":true})";
  WaitForLines(*watch, {discovery});
  StopAndExpect(*watch, SIGINT, {web, discovery});
}

TEST(Watch, AChangeOfManyWritesTellsEachFieldOnce) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine);
  // Six invocations at once, each replacing the state file.
  const RunResult change = machine.Corvane({"-d", "Wi-Fi", "proxy", "-s", "127.0.0.1:7890", "-b", "localhost"});
  ASSERT_TRUE(change.out.starts_with("代理设置成功")) << change.out;
  const std::string set = R"({"enable":true,"host":"127.0.0.1","port":7890,"authenticated":false})";
  Lines lines;
  for (const char* kind : {"web", "secure_web", "socks"})
    lines.push_back(R"({"change":"changed","service":"Wi-Fi","field":")" + std::string(kind) + R"(","old":)" + kOff +
                    R"(,"new":)" + set + "}");
  lines.push_back(R"({"change":"changed","service":"Wi-Fi","field":"bypass","old":[],"new":["localhost"]})");
  WaitForLines(*watch, lines);
  watch->Kill(SIGTERM);
  const RunResult r = watch->Wait();
  EXPECT_EQ(r.status, 0);
  // However the writes fell into readings, each field once.
  Lines printed;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    printed.push_back(r.out.substr(at, end - at));
  std::sort(printed.begin(), printed.end());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(printed, lines);
}

TEST(Watch, ServicesThatComeAndGoAreToldWithTheirSettings) {
  SimMachine machine(kServices);
  std::unique_ptr<Child> watch = StartWatch(machine);
  ASSERT_EQ(machine.Sim({"-createnetworkservice", "USB Dock", "USB 10/100/1000 LAN"}).status, 0);
  const std::string settings = R"({"web":)" + kOff + R"(,"secure_web":)" + kOff + R"(,"socks":)" + kOff +
                               R"(,"bypass":["*.local","169.254/16"],"pac":{"enable":false,"url":""},)"
                               R"("auto_discovery":false})";
  const std::string added = R"({"change":"added","service":"USB Dock","settings":)" + settings + "}";
  WaitForLines(*watch, {added});
  ASSERT_EQ(machine.Sim({"-removenetworkservice", "USB Dock"}).status, 0);
  const std::string removed = R"({"change":"removed","service":"USB Dock","settings":)" + settings + "}";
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
      R"({"change":"changed","service":"Wi-Fi","field":"pac","old":{"enable":false,"url":""},)"
      R"("new":{"enable":true,"url":"http://h/p.pac"}})";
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
  ASSERT_TRUE(watch->WaitForOutput("查询代理设置失败： ", kPatience)) << watch->ErrSoFar();
  replace(saved);
  ASSERT_EQ(machine.Sim({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "443"}).status, 0);
  const std::string secure = R"({"change":"changed","service":"Wi-Fi","field":"secure_web","old":)" + kOff +
                             R"(,"new":{"enable":true,"host":"127.0.0.1","port":443,"authenticated":false}})";
  WaitForLines(*watch, {secure});
  StopAndExpect(*watch, SIGINT, {secure});
}

TEST(Watch, WhatStopsItBeforeItWatchesIsOneLineAndStatusZero) {
  struct Case {
    Lines args;
    std::string fail;  // NETWORKSETUP_SIM_FAIL
    std::string out_prefix;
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
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(machine.Log().size(), c.fail.empty() ? 0u : 1u);
  }
}

}  // namespace
