// What the helper gives back, and when: holds that end with their client,
// changes of others that a holder's end leaves alone, and a ledger that
// survives failures and restarts. Each test drives the built server on a
// simulated machine, with clients that are processes of their own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "harness.h"
#include "holds_fixture.h"
#include "support/file_text.h"

namespace {

using namespace std::chrono_literals;
using support::Child;
using support::FileText;
using support::GuardTest;
using support::HoldsTest;
using support::kHoldingClient;
using support::LogEntry;


const std::string kHeldA = R"({"server":"10.0.0.1:1","bypass":"a","device":"Wi-Fi","restore_on_exit":true})";
const std::string kHeldB = R"({"server":"10.0.0.2:2","bypass":"b","device":"Wi-Fi","restore_on_exit":true})";

// (a) A change without a hold, then the user's own proxy: a later holder's
// end gives back the user's, not what was there before the first change.
TEST_F(HoldsTest, AHoldersEndGivesBackTheUsersLatestOwnValue) {
  StartServer();
  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.9:9","device":"Wi-Fi"})"), "204");
  SetWebByHand("user.example", 8080);
  std::unique_ptr<Child> holder = Hold(kHeldA);
  ASSERT_EQ(Web(), WebOf("10.0.0.1", 1));
  End(holder);
  EXPECT_EQ(Web(), WebOf("user.example", 8080));
}

// (b) and (c): what the user or another client set during a hold stays
// when the holder ends, and the log says so; what the holder alone set goes.
TEST_F(HoldsTest, AHoldersEndLeavesWhatOthersChangedSince) {
  SetWebByHand("user.example", 8080);
  StartServer();
  std::unique_ptr<Child> holder = Hold(kHeldA);
  SetWebByHand("changed.by.hand", 3128);
  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.5:5","device":"USB 10/100/1000 LAN"})"), "204");
  End(holder);
  EXPECT_EQ(Web(), WebOf("changed.by.hand", 3128));
  EXPECT_EQ(Web("USB 10/100/1000 LAN"), WebOf("10.0.0.5", 5));
  // The fields the holder alone set are the user's again.
  EXPECT_EQ(machine_.Sim({"-getsecurewebproxy", "Wi-Fi"}).out, machine_.Sim({"-getsecurewebproxy", "Thunderbolt Bridge"}).out);
  EXPECT_NE(server_->ErrSoFar().find("changed by another program since, left as it is: Wi-Fi web"), std::string::npos)
      << server_->ErrSoFar();
}

// (d) A second hold does not end the first: when the second holder ends,
// the first holder's proxy comes back while its client runs; when that one
// ends, the user's.
TEST_F(HoldsTest, HoldsStackAndEachEndGivesBackTheOneBefore) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::unique_ptr<Child> first = Hold(kHeldA);
  std::unique_ptr<Child> second = Hold(kHeldB);
  ASSERT_EQ(Web(), WebOf("10.0.0.2", 2));
  End(second);
  EXPECT_EQ(Web(), WebOf("10.0.0.1", 1));
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Wi-Fi"}).out, "a\n");
  End(first);
  EXPECT_EQ(Everything(), before);
  EXPECT_FALSE(KeptFileExists());
}

// (e) A restore of a given snapshot is a change like any other: it ends no
// hold. (f) restore_on_exit holds a disable too.
TEST_F(HoldsTest, ARestoreOfASnapshotEndsNoHoldAndDisableHolds) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::unique_ptr<Child> disabler = Hold(R"({"restore_on_exit":true})", "/disable");
  ASSERT_EQ(Web(), WebOf("user.example", 8080, false));
  EXPECT_EQ(Send("/restore", R"({"services":[]})"), "204");
  End(disabler);
  EXPECT_EQ(Everything(), before);
}

// A change that fails its checks keeps nothing and holds nothing.
TEST_F(HoldsTest, AChangeThatFailsItsChecksKeepsAndHoldsNothing) {
  StartServer();
  machine_.ClearLog();
  std::unique_ptr<Child> client = Hold(R"({"restore_on_exit":true})");
  EXPECT_NE(client->OutSoFar().find(R"("message":"invalid proxy address: "})"), std::string::npos)
      << client->OutSoFar();
  EXPECT_FALSE(KeptFileExists());
  for (const LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << e.args[0];
}

// POST /restore without a body gives back everything the helper set,
// ends every hold, and forgets.
TEST_F(HoldsTest, RestoreWithoutABodyGivesBackEverythingAndEndsEveryHold) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::unique_ptr<Child> holder = Hold(kHeldA);
  ASSERT_EQ(Send("/pac", R"({"url":"http://pac.example/p.pac"})"), "204");
  EXPECT_EQ(Send("/restore", ""), "204");
  EXPECT_EQ(Everything(), before);
  EXPECT_FALSE(KeptFileExists());
  // The hold has ended: its client's end changes nothing.
  machine_.ClearLog();
  const pid_t pid = holder->pid();
  holder->Kill(SIGKILL);
  holder->Wait();
  ASSERT_EQ(Send("/disable", R"({"device":"Thunderbolt Bridge"})"), "204");
  EXPECT_EQ(server_->ErrSoFar().find(fmt::format("process {} ended", pid)), std::string::npos);
}

// A holder killed at any moment while its own change runs still gets the
// user's settings back: the keep, the sets and the record are one step.
TEST_F(HoldsTest, AHolderKilledDuringItsOwnChangeStillGetsEverythingBack) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "150";
  StartServer();
  machine_.env().erase("NETWORKSETUP_SIM_DELAY_MS");  // the server keeps it; the test's own reads are quick
  for (int delay_ms = 0; delay_ms <= 400; delay_ms += 100) {
    SCOPED_TRACE(delay_ms);
    auto client = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kHoldingClient, sock_, "/proxy",
                                 R"({"server":"127.0.0.1:7890","restore_on_exit":true})"},
        machine_.env());
    // The kill lands before, during or after the change on purpose.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    client->Kill(SIGKILL);
    client->Wait();
    EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << server_->ErrSoFar();
    EXPECT_TRUE(Becomes([&] { return std::to_string(KeptFileExists()); }, "0"));
  }
}

// A put-back that fails is tried again until it succeeds.
TEST_F(HoldsTest, AFailedPutBackIsTriedAgain) {
  InstallRefusingTool();
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::unique_ptr<Child> holder = Hold(kHeldA);
  RefuseChanges(true);
  const pid_t pid = holder->pid();
  holder->Kill(SIGKILL);
  holder->Wait();
  ASSERT_TRUE(server_->WaitForOutput(fmt::format("process {} ended; RestoreSnapshot took:", pid), 60s));
  ASSERT_TRUE(server_->WaitForOutput("; trying again in 1s", 60s)) << server_->ErrSoFar();
  EXPECT_TRUE(KeptFileExists());
  RefuseChanges(false);
  EXPECT_TRUE(Becomes([&] { return Everything(); }, before)) << server_->ErrSoFar();
  EXPECT_TRUE(Becomes([&] { return std::to_string(KeptFileExists()); }, "0"));
}

// A helper killed while it gives settings back finishes at its next start.
TEST_F(HoldsTest, AHelperKilledDuringAPutBackFinishesItAtItsNextStart) {
  SetWebByHand("user.example", 8080);
  const std::string before = Everything();
  StartServer();
  std::unique_ptr<Child> holder = Hold(kHeldA);
  server_->Kill(SIGKILL);
  server_->Wait();
  // The put-back's sets take long enough to be cut short.
  machine_.env()["NETWORKSETUP_SIM_SLOW"] = "-setwebproxy:60000";
  StartServer();
  holder->Kill(SIGKILL);
  holder->Wait();
  ASSERT_TRUE(Becomes(
      [&] {
        return std::to_string(FileText(KeptFile()).find(R"("ended":true)") != std::string::npos);
      },
      "1"));
  server_->Kill(SIGKILL);
  server_->Wait();
  machine_.env().erase("NETWORKSETUP_SIM_SLOW");
  StartServer();
  EXPECT_EQ(Everything(), before);
  EXPECT_NE(server_->ErrSoFar().find("ended while the helper was not running"), std::string::npos);
  EXPECT_FALSE(KeptFileExists());
}

// A service that is gone when its holder ends cannot come back: the hold
// ends all the same, and says so, rather than trying for ever.
TEST_F(HoldsTest, AServiceGoneBeforeItsHolderEndsEndsTheHoldAllTheSame) {
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  StartServer();
  std::unique_ptr<Child> holder = Hold(R"({"server":"10.0.0.1:1","device":"Dock","restore_on_exit":true})");
  ASSERT_EQ(Web("Dock"), WebOf("10.0.0.1", 1));
  ASSERT_EQ(machine_.Sim({"-removenetworkservice", "Dock"}).status, 0);
  End(holder);
  EXPECT_NE(server_->ErrSoFar().find("restore_on_exit: cannot be put back: 服务 Dock 已不存在"), std::string::npos)
      << server_->ErrSoFar();
  EXPECT_EQ(server_->ErrSoFar().find("trying again"), std::string::npos);
  EXPECT_FALSE(KeptFileExists());
}


TEST_F(GuardTest, PutsBackWhatAnotherProgramChanges) {
  StartGuardingServer();
  std::unique_ptr<Child> holder = Hold(kGuardedWeb);
  SetWebByHand("other.example", 3128);
  EXPECT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1))) << server_->ErrSoFar();
  EXPECT_TRUE(server_->WaitForOutput("guard: Wi-Fi web changed by another program; put back", 60s));
}

// A program that keeps changing a field wins after three puts in a minute,
// and the hold's end leaves it its value.
TEST_F(GuardTest, YieldsToAProgramThatKeepsChangingAField) {
  SetWebByHand("user.example", 8080);
  StartGuardingServer();
  std::unique_ptr<Child> holder = Hold(kGuardedWeb);
  for (int i = 0; i < 3; ++i) {
    SetWebByHand("other.example", 3128 + i);
    ASSERT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1))) << server_->ErrSoFar();
  }
  SetWebByHand("other.example", 4000);
  EXPECT_TRUE(server_->WaitForOutput("guard: Wi-Fi web changed again by another program after 3 puts in a minute; "
                                     "left to it",
                                     60s))
      << server_->ErrSoFar();
  End(holder);
  EXPECT_EQ(Web(), WebOf("other.example", 4000));
}

// A service that appears while a hold for every service lasts gets the held
// proxy, and its own settings back when the holder ends.
TEST_F(GuardTest, ANewServiceGetsTheHeldSettingsAndItsOwnBack) {
  // What a new service starts with, read before any guard could change it.
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Model", "Wi-Fi"}).status, 0);
  const std::string own = machine_.Settings("Model");
  StartGuardingServer();
  std::unique_ptr<Child> holder = Hold(R"({"server":"10.0.0.1:1","bypass":"a","restore_on_exit":true,"guard":true})");
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  EXPECT_TRUE(Becomes([&] { return Web("Dock"); }, WebOf("10.0.0.1", 1))) << server_->ErrSoFar();
  End(holder);
  EXPECT_EQ(machine_.Settings("Dock"), own);
}

// Once a hold has ended, its fields are no longer guarded.
TEST_F(GuardTest, NothingIsPutBackAfterTheHoldEnds) {
  StartGuardingServer();
  std::unique_ptr<Child> ended = Hold(kGuardedWeb);
  std::unique_ptr<Child> still = Hold(
      R"({"server":"10.0.0.2:2","device":"USB 10/100/1000 LAN","restore_on_exit":true,"guard":true})");
  End(ended);
  SetWebByHand("other.example", 3128);
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "USB 10/100/1000 LAN", "other.example", "3128"}).status, 0);
  // The guard has looked once the other hold's field is back.
  EXPECT_TRUE(Becomes([&] { return Web("USB 10/100/1000 LAN"); }, WebOf("10.0.0.2", 2))) << server_->ErrSoFar();
  EXPECT_EQ(Web(), WebOf("other.example", 3128));
}

TEST_F(GuardTest, AGuardWithoutAHoldIsAnError) {
  StartGuardingServer();
  EXPECT_EQ(Send("/proxy", R"({"server":"10.0.0.1:1","guard":true})"),
            R"({"status":"error","message":"guard: only with restore_on_exit"})"
            "\n200");
}

// A hold that cannot be saved fails before anything is set.
TEST_F(HoldsTest, AHoldThatCannotBeSavedSetsNothing) {
  std::filesystem::create_directories(state_ + "/kept.json.tmp");  // the save's temporary file cannot be made
  StartServer();
  machine_.ClearLog();
  std::unique_ptr<Child> client = Hold(kHeldA);
  EXPECT_NE(client->OutSoFar().find("restore_on_exit: cannot save the kept settings: "), std::string::npos)
      << client->OutSoFar();
  for (const LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << e.args[0];
  // Without a hold the change goes on, its record in memory.
  EXPECT_EQ(Send("/proxy", R"({"server":"10.0.0.3:3","device":"Wi-Fi"})"), "204");
  EXPECT_EQ(Web(), WebOf("10.0.0.3", 3));
}

// A service is named exactly as networksetup lists it, blanks included.
class BlankNamedServiceTest : public HoldsTest {
 protected:
  BlankNamedServiceTest() : HoldsTest(" Dock LAN =en9;Wi-Fi=en0") {}
};

TEST_F(BlankNamedServiceTest, IsChangedAndGivenBackUnderItsListedName) {
  StartServer();
  std::unique_ptr<Child> holder = Hold(R"({"server":"10.0.0.1:1","restore_on_exit":true})");
  EXPECT_EQ(Web(" Dock LAN "), WebOf("10.0.0.1", 1));
  End(holder);
  EXPECT_EQ(Web(" Dock LAN "), WebOf("", 0, false));
}

// An invocation that never returns fails its change within the limit. The
// limit is far above what an ordinary read takes on a busy machine (under
// a sanitizer too), and far below the set's hang: only the set reaches it.
TEST_F(HoldsTest, ASetThatNeverReturnsFailsWithinTheLimit) {
  machine_.env()["NETWORKSETUP_SIM_SLOW"] = "-setwebproxy:600000";
  StartServer({"--tool-timeout", "10s"});
  EXPECT_EQ(Send("/proxy", R"({"server":"10.0.0.1:1","device":"Wi-Fi"})"),
            R"({"status":"error","message":"执行 networksetup [-setwebproxy Wi-Fi 10.0.0.1 1] 时出错，服务 Wi-Fi: )"
            R"(did not finish within 10s; killed"})"
            "\n200");
}

// A helper stopped (SIGSTOP) while a read runs, and continued once the read
// has ended and its limit has passed, judges the read by its exit, not by
// the clock: the change goes through as if nothing had happened.
TEST_F(HoldsTest, AReadThatEndedWhileTheHelperWasStoppedIsJudgedByItsExit) {
  constexpr auto kLimit = 5s;
  // networksetup as a script: the first -getwebproxy after the test arms it
  // writes its pid and waits at a gate, then runs the simulator.
  const std::string dir = machine_.dir(), gate = dir + "/gate", armed = dir + "/armed", started = dir + "/started";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  std::filesystem::create_directory(dir + "/tool");
  std::ofstream(dir + "/tool/networksetup")
      << "#!/bin/sh\n"
      << "if [ \"$1\" = -getwebproxy ] && mkdir '" << armed << "/taken' 2>/dev/null; then\n"
      << "  echo $$ > '" << started << ".tmp' && mv '" << started << ".tmp' '" << started << "'\n"
      << "  read line < '" << gate << "'\n"
      << "fi\n"
      << "exec '" << support::SimBinary() << "' \"$@\"\n";
  ASSERT_EQ(chmod((dir + "/tool/networksetup").c_str(), 0755), 0);
  machine_.env()["PATH"] = dir + "/tool:" + machine_.env()["PATH"];
  StartServer({"--tool-timeout", fmt::format("{}s", kLimit.count())});
  std::filesystem::create_directory(armed);

  Child request({"/usr/bin/curl", "-sS", "--unix-socket", sock_, "-w", "%{http_code}", "-d",
                 R"({"server":"10.0.0.1:1","device":"Wi-Fi"})", "http://localhost/proxy"},
                machine_.env());
  // The read has started, so the helper waits for it.
  ASSERT_TRUE(Becomes([&] { return std::filesystem::exists(started) ? "yes" : "no"; }, "yes"));
  const auto read_started = std::chrono::steady_clock::now();
  pid_t tool = 0;
  std::ifstream(started) >> tool;
  ASSERT_GT(tool, 0);

  server_->Kill(SIGSTOP);
  const int fd = open(gate.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  // The read has ended (a zombie the stopped helper has not reaped), and
  // its limit has passed, before the helper runs again.
  ASSERT_TRUE(Becomes([&] {
    std::string start;
    return corvane::platform::ProcessStartTime(tool, &start) ? "runs" : "ended";
  }, "ended"));
  std::this_thread::sleep_until(read_started + kLimit + 100ms);
  server_->Kill(SIGCONT);

  EXPECT_EQ(request.Wait().out, "204") << server_->ErrSoFar();
  EXPECT_EQ(Web(), WebOf("10.0.0.1", 1));
}

}  // namespace
