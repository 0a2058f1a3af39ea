// `corvane server` as root on a machine with other users: the folders it
// works in and the files it reads there, left as a hostile local user would
// leave them. The built binary against the simulator; the other user is
// uid 65534 (nobody), given folders and links with chown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using support::Child;
using support::FileText;
using support::RunResult;
using support::SimMachine;
using support::WaitForFileText;

constexpr uid_t kStranger = 65534;
const std::string kFailed = "启动代理服务失败： ";
const std::string kPong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";

// The names in folder `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The server's peak resident memory in KiB (VmHWM), or -1.
long PeakKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class ServerPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the helper as root, as it is run";
    sock_ = machine_.dir() + "/run/helper.sock";
  }

  // A folder of the machine's with exactly `bits`, owned by `uid`.
  std::string Folder(const std::string& name, mode_t bits = 0755, uid_t uid = 0) {
    const std::string dir = machine_.dir() + "/" + name;
    fs::create_directories(dir);
    EXPECT_EQ(chmod(dir.c_str(), bits), 0);
    EXPECT_EQ(lchown(dir.c_str(), uid, static_cast<gid_t>(-1)), 0);
    return dir;
  }

  // A kept snapshot that would restore Wi-Fi's web proxy to evil.example at
  // once, for a client (pid 999999999) that is gone.
  std::string PlantedSnapshot() {
    std::string all = machine_.Corvane({"status", "--all"}).out;
    EXPECT_NE(all.find("\"Wi-Fi\""), std::string::npos) << all;
    all = std::regex_replace(all, std::regex("\"host\": \"[^\"]*\""), "\"host\": \"evil.example\"");
    const size_t brace = all.rfind('}');
    return all.substr(0, brace) + ",\"hold\":{\"pid\":999999999,\"start\":\"gone\"}}\n";
  }

  SimMachine machine_;
  std::string sock_;
};

// A folder that someone other than root could change stops the start with
// an error that names it and says what to change; nothing listens, nothing
// is read from it or kept in it.
TEST_F(ServerPathsTest, FoldersOthersCanChangeStopTheStart) {
  const std::string state = machine_.dir() + "/helper-state";
  const std::string logs = machine_.dir() + "/logs";
  const struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"socket folder of another user", [&] { Folder("run", 0755, kStranger); }, {},
       "socket folder error: bad ownership or modes for folder " + machine_.dir() +
           "/run: owned by uid 65534, not by root; fix: chown root " + machine_.dir() + "/run"},
      {"socket folder open to all", [&] { Folder("run", 0777); }, {},
       "socket folder error: bad ownership or modes for folder " + machine_.dir() +
           "/run: writable by group or others (bits 0777); fix: chmod go-w " + machine_.dir() + "/run"},
      {"socket folder open to its group", [&] { Folder("run", 0775); }, {},
       "socket folder error: bad ownership or modes for folder " + machine_.dir() +
           "/run: writable by group or others (bits 0775); fix: chmod go-w " + machine_.dir() + "/run"},
      {"socket folder sticky but another user's", [&] { Folder("run", 01777, kStranger); }, {},
       "socket folder error: bad ownership or modes for folder " + machine_.dir() +
           "/run: owned by uid 65534, not by root; fix: chown root " + machine_.dir() + "/run"},
      {"socket folder behind another user's link",
       [&] {
         Folder("real");
         fs::create_directory_symlink(machine_.dir() + "/real", machine_.dir() + "/run");
         ASSERT_EQ(lchown((machine_.dir() + "/run").c_str(), kStranger, static_cast<gid_t>(-1)), 0);
       },
       {},
       "socket folder error: bad ownership or modes for link " + machine_.dir() + "/run: owned by uid 65534, not by root; fix: chown -h root " + machine_.dir() + "/run"},
      {"state folder of another user", [&] { Folder("helper-state", 0700, kStranger); }, {"--state-dir", state},
       "state folder error: bad ownership or modes for folder " + state +
           ": owned by uid 65534, not by root; fix: chown root " + state},
      {"state folder open to all", [&] { Folder("helper-state", 0777); }, {"--state-dir", state},
       "state folder error: bad ownership or modes for folder " + state +
           ": writable by group or others (bits 0777); fix: chmod go-w " + state},
      {"state folder sticky", [&] { Folder("helper-state", 01777); }, {"--state-dir", state},
       "state folder error: bad ownership or modes for folder " + state +
           ": writable by group or others (bits 1777); fix: chmod go-w " + state},
      {"state folder a link",
       [&] { fs::create_directory_symlink(Folder("elsewhere", 0700), state); },
       {"--state-dir", state},
       "state folder error: bad ownership or modes for folder " + state +
           ": it is a symbolic link; fix: name the folder it points to instead, or put a folder in its place"},
      {"state folder in another user's folder",
       [&] {
         Folder("theirs", 0755, kStranger);
         Folder("theirs/helper-state", 0700);
       },
       {"--state-dir", machine_.dir() + "/theirs/helper-state"},
       "state folder error: bad ownership or modes for folder " + machine_.dir() + "/theirs (on the way to " +
           machine_.dir() + "/theirs/helper-state): owned by uid 65534, not by root; fix: chown root " + machine_.dir() +
           "/theirs"},
      {"log folder open to all", [&] { Folder("logs", 0777); }, {"--log-file", logs + "/helper.log"},
       "log file error: bad ownership or modes for folder " + logs +
           ": writable by group or others (bits 0777); fix: chmod go-w " + logs},
      {"log folder of another user", [&] { Folder("logs", 0755, kStranger); }, {"--log-file", logs + "/helper.log"},
       "log file error: bad ownership or modes for folder " + logs + ": owned by uid 65534, not by root; fix: chown root " +
           logs},
  };
  const std::string planted = PlantedSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"run", "real", "helper-state", "elsewhere", "theirs", "logs"})
      fs::remove_all(machine_.dir() + "/" + name);
    c.prepare();
    // What another user left where the state would be kept.
    std::string kept_in;
    if (c.args.size() == 2 && c.args[0] == "--state-dir") {
      kept_in = fs::canonical(c.args[1]).string();
      std::ofstream(kept_in + "/kept.json") << planted;
    }
    machine_.ClearLog();
    std::vector<std::string> args = {"server", "-l", sock_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = machine_.Corvane(args);
    EXPECT_EQ(r.out, kFailed + c.want + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(sock_)) << "it listened";
    EXPECT_TRUE(machine_.Log().empty()) << "it ran networksetup";
    if (!kept_in.empty()) {
      EXPECT_EQ(Names(kept_in), std::vector<std::string>{"kept.json"});
      EXPECT_EQ(FileText(kept_in + "/kept.json"), planted);
    }
    EXPECT_FALSE(fs::exists(logs + "/helper.log"));
  }
}

// Root's own folders pass: a sticky one of root's (a /tmp) for the socket,
// missing ones made (the state folder with the bits 0700), and a folder
// reached through a link of root's.
TEST_F(ServerPathsTest, RootsOwnAndStickyFoldersPass) {
  const std::string tmp = Folder("tmp", 01777);
  const std::string sock = tmp + "/helper.sock";
  Folder("real");
  fs::create_directory_symlink(machine_.dir() + "/real", machine_.dir() + "/logs");
  const std::string state = machine_.dir() + "/new/state";
  std::unique_ptr<Child> server = machine_.StartCorvane(
      {"server", "-l", sock, "--state-dir", state, "--log-file", machine_.dir() + "/logs/helper.log"});
  const std::string listening = "unix listening at: " + sock + "\n";
  EXPECT_NE(WaitForFileText(machine_.dir() + "/real/helper.log", listening).find(listening), std::string::npos)
      << server->OutSoFar();
  struct stat st;
  ASSERT_EQ(lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  const RunResult ping = support::Run(
      {"/usr/bin/curl", "-sS", "--unix-socket", sock, "http://localhost/ping"}, machine_.env());
  EXPECT_EQ(ping.out, kPong);
}

// A kept.json that is no regular file of at most 4 MiB, or that does not
// parse, is set aside unread or unquoted: the helper listens at once, in
// little memory, and its log holds nothing of what the file held.
TEST_F(ServerPathsTest, UnusableKeptFilesAreSetAsideWithoutAWordOfThem) {
  const std::string secret = "SECRET-7f3a9c";
  const std::string state = machine_.dir() + "/helper-state";
  const std::string outside = machine_.dir() + "/outside.json";
  const struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    std::string why;  // what the log says of it
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"1 GiB, sparse", [](const std::string& path) {
         std::ofstream{path}.close();
         fs::resize_file(path, 1ull << 30);
       },
       "larger than 4194304 bytes"},
      {"text with a secret", [&](const std::string& path) { std::ofstream(path) << secret << " {\n"; }, "not JSON"},
      {"JSON with a secret where a literal goes",
       [&](const std::string& path) { std::ofstream(path) << R"({"services":[{"name":")" << secret << R"(","web":)" << secret; },
       "not JSON"},
      {"a link to a snapshot elsewhere",
       [&](const std::string& path) {
         std::ofstream(outside) << PlantedSnapshot();
         fs::create_symlink(outside, path);
       },
       "a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state);
    Folder("helper-state", 0700);
    const std::string kept = state + "/kept.json";
    c.plant(kept);
    machine_.ClearLog();
    const auto begin = std::chrono::steady_clock::now();
    std::unique_ptr<Child> server = machine_.StartCorvane({"server", "-l", sock_, "--state-dir", state});
    ASSERT_TRUE(server->WaitForOutput("unix listening at: " + sock_ + "\n", std::chrono::seconds(60)))
        << server->ErrSoFar();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const long peak = PeakKiB(server->pid());
    std::cout << "[ measure  ] " << c.name << ": listening after " << took << " s, peak memory " << peak
              << " KiB\n";
    const std::string log = server->ErrSoFar();
    EXPECT_NE(log.find(" kept settings: cannot use " + kept + ": " + c.why + "; set aside as " + kept + ".bad-"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("evil.example"), std::string::npos) << log;
    const std::vector<std::string> names = Names(state);
    ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
    EXPECT_TRUE(names[0].starts_with("kept.json.bad-")) << names[0];
    EXPECT_TRUE(machine_.Log().empty()) << "something was restored";
    server.reset();
  }
  EXPECT_NE(FileText(outside).find("evil.example"), std::string::npos) << "the link's target was touched";
}

// A link as the log file, at the start or swapped in before a SIGHUP, is
// never followed: the file it names stays as it was.
TEST_F(ServerPathsTest, ALogFileLinkIsNeverFollowed) {
  const std::string target = machine_.dir() + "/target";
  std::ofstream(target) << "root's own\n";
  const std::string log = Folder("logs") + "/helper.log";
  fs::create_symlink(target, log);
  const RunResult r = machine_.Corvane({"server", "-l", sock_, "--log-file", log});
  EXPECT_EQ(r.out, kFailed + "log file error: open " + log + ": too many levels of symbolic links\n");
  EXPECT_FALSE(fs::exists(sock_));
  EXPECT_EQ(FileText(target), "root's own\n");

  fs::remove(log);
  std::unique_ptr<Child> server = machine_.StartCorvane({"server", "-l", sock_, "--log-file", log});
  ASSERT_NE(WaitForFileText(log, "unix listening at:").find("unix listening at:"), std::string::npos)
      << server->OutSoFar();
  ASSERT_EQ(rename(log.c_str(), (log + ".0").c_str()), 0);
  fs::create_symlink(target, log);
  ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
  const std::string refused = "log file error: open " + log + ": too many levels of symbolic links\n";
  EXPECT_NE(WaitForFileText(log + ".0", refused).find(refused), std::string::npos) << FileText(log + ".0");
  EXPECT_EQ(FileText(target), "root's own\n");
  EXPECT_TRUE(fs::is_symlink(log));
}

}  // namespace
