// SubprocessSet and the reaper with real children (/bin/sh scripts): what
// each child printed and how it ended, the order in which they finish, and
// that no child handed away is left a zombie. A child that must not finish
// yet waits on a named pipe of its own until the test releases it, so every
// order below is made by the test, never by timing.
#include "engine/subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/process.h"

namespace {

using corvane::Subprocess;
using corvane::SubprocessSet;

// Children are awaited at most this long before a test gives up on them.
constexpr std::chrono::seconds kPatience{60};

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/corvane-subprocess-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts `sh -c script` with its output captured.
  corvane::StartedChild Start(const std::string& script) {
    corvane::Result<corvane::StartedChild> child = corvane::StartChild("/bin/sh", "sh", {"-c", script});
    EXPECT_TRUE(child) << child.error().text();
    return child ? *child : corvane::StartedChild{};
  }

  // A named pipe for child `n` to wait on; the script line that waits and
  // reads what the test sends into $line.
  std::string Gate(int n) {
    const std::string path = fmt::format("{}/gate{}", dir_, n);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return fmt::format("read line < '{}'", path);
  }

  // Lets child `n` past its gate with `text`; waits until it has opened it.
  void Release(int n, const std::string& text) {
    const std::string path = fmt::format("{}/gate{}", dir_, n);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string line = text + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }

  std::string dir_;
};

// The next child of `set` to finish, working the set until there is one.
Subprocess NextToFinish(SubprocessSet& set) {
  for (;;) {
    if (std::optional<Subprocess> done = set.NextFinished()) return std::move(*done);
    EXPECT_TRUE(set.HasRunning());
    if (!set.HasRunning()) return {};
    EXPECT_EQ(set.DoWork(), 0);
  }
}

// Whether `pid` (or, for -1, any child) is still a child of this process,
// running or a zombie. WNOWAIT leaves a zombie for its own waiter to reap.
bool IsOurChild(pid_t pid) {
  siginfo_t info{};
  const idtype_t which = pid == -1 ? P_ALL : P_PID;
  while (waitid(which, pid == -1 ? 0 : static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    EXPECT_EQ(errno, ECHILD) << std::strerror(errno);
    return false;
  }
  return true;
}

// Waits until none of `pids` is a child of ours any longer; false after kPatience.
bool AllReaped(const std::vector<pid_t>& pids) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (pid_t pid : pids) {
    while (IsOurChild(pid)) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

TEST_F(SubprocessTest, ChildrenAreCollectedInTheOrderTheyFinish) {
  constexpr int kChildren = 12;
  SubprocessSet set;
  for (int n = 0; n < kChildren; ++n)
    set.Add(Start(fmt::format("{}; printf 'child {} %s\\n' \"$line\"; exit {}", Gate(n), n, n + 1)),
            static_cast<std::size_t>(n));
  EXPECT_EQ(set.RunningCount(), static_cast<std::size_t>(kChildren));
  EXPECT_FALSE(set.NextFinished());

  // A scrambled order: 0, 5, 10, 3, 8, 1, ...
  for (int i = 0; i < kChildren; ++i) {
    const int n = i * 5 % kChildren;
    SCOPED_TRACE(n);
    Release(n, fmt::format("go {}", n));
    const Subprocess done = NextToFinish(set);
    EXPECT_EQ(done.tag, static_cast<std::size_t>(n));
    EXPECT_EQ(done.output, fmt::format("child {} go {}\n", n, n));
    EXPECT_TRUE(WIFEXITED(done.wait_status));
    EXPECT_EQ(WEXITSTATUS(done.wait_status), n + 1);
    EXPECT_FALSE(done.wait_error);
    EXPECT_EQ(done.fd, -1);
    EXPECT_FALSE(IsOurChild(done.pid));
    EXPECT_EQ(set.RunningCount(), static_cast<std::size_t>(kChildren - i - 1));
  }
  EXPECT_FALSE(set.HasRunning());
  EXPECT_FALSE(set.NextFinished());
  EXPECT_EQ(set.DoWork(), 0);  // nothing to wait for: returns at once
}

TEST_F(SubprocessTest, ChildrenFinishingTogetherAreAllCollected) {
  constexpr int kChildren = 40;
  SubprocessSet set;
  for (int n = 0; n < kChildren; ++n)
    set.Add(Start(fmt::format("echo out {}; exit {}", n, n % 5)), static_cast<std::size_t>(n));
  std::set<std::size_t> seen;
  for (int i = 0; i < kChildren; ++i) {
    const Subprocess done = NextToFinish(set);
    EXPECT_TRUE(seen.insert(done.tag).second) << done.tag;
    EXPECT_EQ(done.output, fmt::format("out {}\n", done.tag));
    EXPECT_TRUE(WIFEXITED(done.wait_status));
    EXPECT_EQ(WEXITSTATUS(done.wait_status), static_cast<int>(done.tag % 5));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kChildren));
  EXPECT_FALSE(set.HasRunning());
}

TEST_F(SubprocessTest, ChildEndedBySignal) {
  const struct {
    int signal;
    const char* name;
    const char* outcome;
  } cases[] = {{SIGKILL, "KILL", "signal: killed"}, {SIGTERM, "TERM", "signal: terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubprocessSet set;
    set.Add(Start(fmt::format("echo before; kill -{} $$; echo after", c.name)), 7);
    const Subprocess done = NextToFinish(set);
    EXPECT_EQ(done.tag, 7u);
    EXPECT_EQ(done.output, "before\n");
    ASSERT_TRUE(WIFSIGNALED(done.wait_status));
    EXPECT_EQ(WTERMSIG(done.wait_status), c.signal);
    const corvane::Status outcome = corvane::ExitOutcome(done.wait_status);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), c.outcome);
  }
}

// Several children each print far more than a pipe holds, at once: the set
// must keep reading all of them, or they never finish.
TEST_F(SubprocessTest, OutputLargerThanAPipeBuffer) {
  constexpr std::size_t kBytes = (1u << 20) + 3;
  constexpr int kChildren = 4;
  std::string want;
  while (want.size() < kBytes) want += "a line of output\n";
  want.resize(kBytes);
  SubprocessSet set;
  for (int n = 0; n < kChildren; ++n)
    set.Add(Start(fmt::format("yes 'a line of output' | head -c {}; exit 3", kBytes)), static_cast<std::size_t>(n));
  for (int i = 0; i < kChildren; ++i) {
    const Subprocess done = NextToFinish(set);
    EXPECT_EQ(done.output.size(), kBytes);
    EXPECT_TRUE(done.output == want) << "child " << done.tag << " printed something else";
    EXPECT_TRUE(WIFEXITED(done.wait_status));
    EXPECT_EQ(WEXITSTATUS(done.wait_status), 3);
  }
}

// A readable wake descriptor ends a wait without a child having finished,
// and is only watched: it stays readable.
TEST_F(SubprocessTest, WakeDescriptorEndsTheWait) {
  SubprocessSet set;
  set.Add(Start(Gate(0) + "; echo $line"), 0);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(set.DoWork(wake[0]), 0);
    EXPECT_FALSE(set.NextFinished());
    EXPECT_TRUE(set.HasRunning());
  }
  Release(0, "done");
  EXPECT_EQ(NextToFinish(set).output, "done\n");
  close(wake[0]);
  close(wake[1]);
}

TEST_F(SubprocessTest, TakeRunningGivesUpTheChildren) {
  SubprocessSet set;
  set.Add(Start(Gate(0)), 0);
  set.Add(Start(Gate(1)), 1);
  std::vector<Subprocess> taken = set.TakeRunning();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_FALSE(set.HasRunning());
  // Another set waits for them instead.
  SubprocessSet other;
  for (Subprocess& child : taken) other.Add(std::move(child));
  Release(1, "");
  EXPECT_EQ(NextToFinish(other).tag, 1u);
  Release(0, "");
  EXPECT_EQ(NextToFinish(other).tag, 0u);
}

// Children handed to the reaper, directly or by a set that goes away, are
// read to their end and reaped: a second batch handed over while the first
// still runs is reaped first, a child with a full pipe is not left blocked,
// and a child handed over once those are gone is reaped too.
TEST_F(SubprocessTest, ReaperReapsEveryChildHandedToIt) {
  std::vector<pid_t> waiting;
  SubprocessSet first;
  for (int n = 0; n < 3; ++n) {
    const corvane::StartedChild child = Start(Gate(n) + "; echo $line");
    waiting.push_back(child.pid);
    first.Add(child, static_cast<std::size_t>(n));
  }
  corvane::HandToReaper(first.TakeRunning());

  std::vector<pid_t> quick;
  {
    SubprocessSet second;
    for (int n = 0; n < 3; ++n) {
      const corvane::StartedChild child = Start(n == 0 ? "yes | head -c 1000000; exit 1" : "kill -KILL $$");
      quick.push_back(child.pid);
      second.Add(child, static_cast<std::size_t>(n));
    }
  }  // its destructor hands them over while the first batch still waits
  ASSERT_TRUE(AllReaped(quick));
  for (pid_t pid : waiting) EXPECT_TRUE(IsOurChild(pid)) << pid;

  for (int n = 0; n < 3; ++n) Release(n, "released");
  ASSERT_TRUE(AllReaped(waiting));
  EXPECT_FALSE(IsOurChild(-1));

  const corvane::StartedChild late = Start("echo late");
  std::vector<Subprocess> again(1);
  again[0].pid = late.pid;
  again[0].fd = late.output_fd;
  corvane::HandToReaper(std::move(again));
  ASSERT_TRUE(AllReaped({late.pid}));
  EXPECT_FALSE(IsOurChild(-1));
}

}  // namespace
