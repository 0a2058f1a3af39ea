// `corvane server` as a process: where it listens, what stops its start, its
// log file and signals, and a log reader that goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/file_text.h"
#include "support/http_reply.h"

namespace {

using namespace std::chrono_literals;
using support::Child;
using support::Connect;
using support::Exchange;
using support::FileText;
using support::kPong;
using support::ReadAll;
using support::RunResult;
using support::SimMachine;
using support::WaitForFileText;

class ServerCommandTest : public support::ServerTest {};

// With --log-file the server writes its own log and, on SIGHUP, reopens it
// by name: newsyslog renames the log and signals, the next entry lands in
// the new file, and the same server goes on serving its open connections.
TEST_F(ServerCommandTest, LogFileIsReopenedOnHangupWithoutARestart) {
  const std::string log = machine_.dir() + "/helper.log";
  StartServer({"--log-file", log});
  ASSERT_NE(WaitForFileText(log, "unix listening at: " + sock_ + "\n").find("unix listening at: "), std::string::npos)
      << server_->ErrSoFar();
  const int kept = Connect(sock_);  // a client connected across the rotation
  ASSERT_GE(kept, 0);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!write(kept, ping.data(), ping.size());
  EXPECT_TRUE(ReadAll(kept, 1s).ends_with(kPong + "<open>"));
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890"})", "http://localhost/proxy"}), "204");
  EXPECT_NE(WaitForFileText(log, "SetProxy took: ").find("SetProxy took: "), std::string::npos);

  ASSERT_EQ(rename(log.c_str(), (log + ".0").c_str()), 0);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  EXPECT_EQ(support::NormalizedLog(WaitForFileText(log, "reopened")), "T log file reopened: " + log + "\n");
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/disable"}), "204");
  EXPECT_NE(WaitForFileText(log, "DisableProxy took: ").find("DisableProxy took: "), std::string::npos);
  const std::string old = FileText(log + ".0");
  EXPECT_NE(old.find("SetProxy took: "), std::string::npos) << old;
  EXPECT_EQ(old.find("DisableProxy"), std::string::npos) << old;
  const std::string last = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(kept, last.data(), last.size());
  EXPECT_EQ(support::FirstReply(ReadAll(kept)).body, kPong);
  close(kept);
  EXPECT_EQ(server_->OutSoFar(), "");
  EXPECT_EQ(server_->ErrSoFar(), "");

  // A log that cannot be opened again leaves the old one in use.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  const std::string failed = "log file error: open " + log + ": is a directory\n";
  EXPECT_NE(WaitForFileText(log + ".1", failed).find(failed), std::string::npos) << FileText(log + ".1");
  EXPECT_EQ(CurlBody({"http://localhost/ping"}), kPong + "200");
}

// A bad time option stops the start before anything listens.
TEST_F(ServerCommandTest, ABadTimeOptionStopsTheStart) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--check-interval", "0"}, "无效的检查间隔 \"0\"（应为 1 到 31622400 秒）"},
      {{"--check-interval", "1m"}, "无效的检查间隔 \"1m\"（应为 1 到 31622400 秒）"},
      {{"--tool-timeout", "5"}, "invalid --tool-timeout \"5\": want a duration such as 30s or 500ms"},
  };
  for (const auto& [flags, why] : cases) {
    std::vector<std::string> args = {"server", "-l", sock_};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = machine_.Corvane(args);
    EXPECT_EQ(r.out, "启动代理服务失败： " + why + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(sock_));
  }
}

// A log file that cannot be opened stops the start before anything listens.
TEST_F(ServerCommandTest, LogFileThatCannotBeOpenedStopsTheStart) {
  const std::string dir = machine_.dir() + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/helper.log").c_str(), 0755), 0);
  RunResult r = machine_.Corvane({"server", "-l", sock_, "--log-file", dir + "/helper.log"});
  EXPECT_EQ(r.out, "启动代理服务失败： log file error: open " + dir + "/helper.log: is a directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

// A daemon must outlive the reader of its log: with standard error a pipe
// whose reader has left, a change is made, answered and logged nowhere.
TEST_F(ServerCommandTest, KeepsServingAfterItsLogReaderHasGone) {
  const std::string fifo = machine_.dir() + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The log's first two entries: the descriptor limit, then the listening.
  StartServerThrough("head -n2 <\"$2\" >\"$2.first\" & exec \"$0\" server -l \"$1\" 2>\"$2\"", {fifo},
                     fifo + ".first");
  std::string first;
  for (int i = 0; i < 100 && std::count(first.begin(), first.end(), '\n') < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(fifo + ".first");
    std::getline(in, first, '\0');
  }
  ASSERT_NE(first.find("unix listening at: " + sock_), std::string::npos) << first;
  machine_.ClearLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CurlBody({"-d", R"({"device":"Wi-Fi"})", "http://localhost/disable"}), "204");
    EXPECT_EQ(CurlBody({"http://localhost/ping"}), kPong + "200");
  }
  EXPECT_FALSE(machine_.Log().empty());
  server_->Kill(SIGTERM);
  EXPECT_EQ(server_->Wait().signal, SIGTERM) << "the server had already ended";
}

TEST(ServerCommand, EmptyListenStartsNothing) {
  SimMachine machine;
  RunResult r = machine.Corvane({"server", "--listen", ""});
  EXPECT_EQ(r.out, "代理服务已启动\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ServerCommand, PrintsWhyItCouldNotStart) {
  SimMachine machine;
  std::ofstream(machine.dir() + "/file") << "x";
  std::filesystem::create_directories(machine.dir() + "/dir.sock");
  const std::string long_path = machine.dir() + "/" + std::string(120, 'x');
  std::vector<std::pair<std::string, std::string>> cases = {
    {machine.dir() + "/dir.sock", "启动代理服务失败： unlink error: "},
    {long_path,
     "启动代理服务失败： unix listen error: listen unix " + long_path + ": bind: invalid argument\n"},
  };
  // Linux's /proc refuses a new folder with ENOENT, whoever asks.
  if (std::filesystem::is_directory("/proc/self"))
    cases.emplace_back("/proc/corvane-nope/x.sock",
                       "启动代理服务失败： directory creation error: mkdir /proc/corvane-nope: no such file or directory\n");
  for (const auto& [path, want] : cases) {
    RunResult r = machine.Corvane({"server", "-l", path});
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ServerCommand, ASignalLeavesTheSocketAndTheNextStartReplacesIt) {
  SimMachine machine;
  const std::string sock = machine.dir() + "/helper.sock";
  {
    std::unique_ptr<Child> server;
    ASSERT_TRUE(support::Launch(machine, support::CorvaneServer({"server", "-l", sock}, sock), &server));
    server->Kill(SIGTERM);
    RunResult r = server->Wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
  }
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::unique_ptr<Child> server;
  ASSERT_TRUE(support::Launch(machine, support::CorvaneServer({"server", "-l", sock}, sock), &server));
  EXPECT_EQ(support::FirstReply(Exchange(sock, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

TEST(ServerCommand, ListensOnTheDefaultPathAndRelativePathsAsGiven) {
  SimMachine machine;
  const std::string default_path = "/tmp/ferrule-helper.sock";
  struct stat st;
  if (lstat(default_path.c_str(), &st) == 0 && Connect(default_path) >= 0)
    GTEST_SKIP() << "a helper already serves " << default_path;
  {
    std::unique_ptr<Child> server;
    ASSERT_TRUE(support::Launch(machine, support::CorvaneServer({"server"}, default_path), &server));
    EXPECT_EQ(support::FirstReply(Exchange(default_path, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
    EXPECT_EQ(server->OutSoFar(), "");
  }
  unlink(default_path.c_str());

  // A relative path is bound against the working directory and logged as given.
  std::unique_ptr<Child> server;
  ASSERT_TRUE(support::Launch(machine,
                              {{"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" server -l sub/rel.sock",
                                support::CorvaneBinary(), machine.dir()},
                               machine.dir() + "/sub/rel.sock",
                               "sub/rel.sock",
                               ""},
                              &server));
  EXPECT_EQ(support::FirstReply(Exchange(machine.dir() + "/sub/rel.sock", "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

}  // namespace
