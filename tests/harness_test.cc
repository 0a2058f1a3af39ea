// The test harness itself: exact environment, separate streams, input,
// signals, large output, children that outlive their start, and a client's
// connect that a full listen queue refuses.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using support::Child;
using support::RunResult;

TEST(HarnessTest, PassesExactlyTheGivenEnvironmentAndArguments) {
  RunResult r = support::Run({"/usr/bin/env"}, {{"ONLY", "this"}});
  EXPECT_EQ(r.out, "ONLY=this\n");
  EXPECT_EQ(r.status, 0);
  r = support::Run({"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "", "a b", "\"q\""}, {});
  EXPECT_EQ(r.out, "[][a b][\"q\"]");
}

TEST(HarnessTest, SeparatesStreamsAndReportsStatusAndSignal) {
  RunResult r = support::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
  r = support::Run({"/bin/sh", "-c", "kill -9 $$"}, {});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(HarnessTest, FeedsInputAndReadsLargeOutputOnBothStreams) {
  std::string input(300'000, 'x');
  RunResult r =
      support::Run({"/bin/sh", "-c", "cat; head -c 500000 /dev/zero >&2"}, {}, input);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err.size(), 500'000u);
  // A child that never reads its input does not block the harness.
  r = support::Run({"/bin/sh", "-c", "exit 0"}, {}, std::string(1'000'000, 'y'));
  EXPECT_EQ(r.status, 0);
}

TEST(HarnessTest, MissingProgramReportsInsteadOfCrashing) {
  RunResult r = support::Run({"/nonexistent/program"}, {});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(support::Run({}, {}).status, -1);
}

TEST(HarnessTest, ChildCanBeWatchedAndKilled) {
  Child child({"/bin/sh", "-c", "echo ready; exec sleep 60"}, {});
  EXPECT_TRUE(child.WaitForOutput("ready"));
  child.Kill(SIGTERM);
  RunResult r = child.Wait();
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "ready\n");
  // A grandchild holding the pipes open does not keep Wait from returning.
  Child parent({"/bin/sh", "-c", "sleep 3 & echo done"}, {});
  EXPECT_EQ(parent.Wait().out, "done\n");
}

// A child that moves its output elsewhere and runs on (as a server with a
// log file of its own does) can still be read and stopped.
TEST(HarnessTest, ChildThatClosesItsOutputCanStillBeKilled) {
  Child child({"/bin/sh", "-c", "echo moving; exec >/dev/null 2>&1; exec sleep 60"}, {});
  EXPECT_TRUE(child.WaitForOutput("moving"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the streams have closed by now
  EXPECT_EQ(child.OutSoFar(), "moving\n");
  child.Kill(SIGTERM);
  EXPECT_EQ(child.Wait().signal, SIGTERM);
}

// A stopped child has not ended: what it prints once continued is read too.
TEST(HarnessTest, StoppedChildIsStillRunning) {
  Child child({"/bin/sh", "-c", "echo stopping; kill -STOP $$; echo continued"}, {});
  EXPECT_TRUE(child.WaitForOutput("stopping"));
  // Stopped for a few of the harness's 100 ms polls. (kill(), not Kill(): a
  // harness that took the stopped child for ended would be waiting for it
  // to end while holding what Kill() needs.)
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(child.pid(), SIGCONT);
  RunResult r = child.Wait();
  EXPECT_EQ(r.out, "stopping\ncontinued\n");
  EXPECT_EQ(r.status, 0);
}

// A socket bound but not yet listening refuses a connect at once, as
// macOS does past a full listen queue: Connect tries again until the
// server listens, and a refusal that lasts past its bound stands.
TEST(HarnessTest, ConnectTriesARefusedConnectAgainWithinItsBound) {
  char dir[] = "/tmp/corvane-connect-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s.sock";
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(support::Connect(path, std::chrono::milliseconds(100)), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  std::future<int> client =
      std::async(std::launch::async, [&] { return support::Connect(path, std::chrono::seconds(60)); });
  // Some of its tries are refused first (not asserted: the listen may come
  // before the first one on a loaded machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(listen(server, 1), 0);
  const int fd = client.get();
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
  close(server);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
