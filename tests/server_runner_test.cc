// What one change costs the server that runs it: its threads while the
// children run, and, once a failure has been answered early, that the
// children left running are all collected (no zombies, no descriptors).
// Reads /proc, so it runs on Linux only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "support/http_reply.h"
#include "support/proc.h"

namespace {

using namespace std::chrono_literals;
using support::Child;
using support::SimMachine;

constexpr int kServices = 8;

std::string EightServices() {
  std::string services;
  for (int i = 1; i <= kServices; ++i) services += "Service " + std::to_string(i) + "=lo;";
  return services;
}

// Sends `request` on a new connection and reads the reply.
support::HttpReply Exchange(const std::string& sock, const std::string& request) {
  const int fd = support::Connect(sock);
  if (fd < 0) return {};
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  support::HttpReply reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
    const size_t length = support::ParseReply(in, &reply);
    if (length != 0) break;
  }
  close(fd);
  return reply;
}

const std::string kDisable =
    "POST /disable HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

class ServerRunnerTest : public support::ServerTest {
 protected:
  ServerRunnerTest() : ServerTest(EightServices()) {}

  void SetUp() override {
    if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "needs /proc";
    ServerTest::SetUp();
  }

  void StartServer() {
    ASSERT_NO_FATAL_FAILURE(ServerTest::StartServer());
    // Its first request starts nothing lasting: after it, the level it
    // keeps is its idle level.
    ASSERT_EQ(Exchange(sock_, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    idle_ = Settled();
  }

  // The server's level once it has held still for a while (up to 10 s).
  support::ProcessLevel Settled() {
    support::ProcessLevel last = support::SampleProcess(server_->pid());
    for (int still = 0, i = 0; still < 10 && i < 1000; ++i) {
      std::this_thread::sleep_for(10ms);
      const support::ProcessLevel now = support::SampleProcess(server_->pid());
      still = now.fds == last.fds && now.threads == last.threads ? still + 1 : 0;
      last = now;
    }
    return last;
  }

  // Waits until the server holds its idle threads and descriptors and has
  // no child left, or 30 s have passed; false then, with what it held.
  bool BackToIdle(std::string* held) {
    for (int i = 0; i < 3000; ++i) {
      const support::ProcessLevel now = support::SampleProcess(server_->pid());
      const std::vector<pid_t> children = support::ChildrenOf(server_->pid());
      if (now.threads == idle_.threads && now.fds == idle_.fds && children.empty()) return true;
      *held = "threads " + std::to_string(now.threads) + " (idle " + std::to_string(idle_.threads) + "), fds " +
              std::to_string(now.fds) + " (idle " + std::to_string(idle_.fds) + "), children " +
              std::to_string(children.size());
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Sends `request` while sampling the server's thread count; the reply
  // and the most threads seen.
  std::pair<support::HttpReply, long> Watched(const std::string& request) {
    std::atomic<bool> done{false};
    long peak = 0;
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, support::CountThreads(server_->pid()));
        std::this_thread::sleep_for(1ms);
      }
    });
    support::HttpReply reply = Exchange(sock_, request);
    done = true;
    watch.join();
    return {reply, peak};
  }

  // The change's own invocations; before them, the helper reads what it
  // keeps of each service.
  long SetsRun() {
    return std::ranges::count_if(machine_.Log(),
                                 [](const support::LogEntry& e) { return e.args[0].starts_with("-set"); });
  }

  support::ProcessLevel idle_;
};

TEST_F(ServerRunnerTest, AChangeOnEightServicesTakesOneThreadNotOnePerChild) {
  machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "300";
  StartServer();
  const auto [reply, peak] = Watched(kDisable);
  EXPECT_EQ(reply.status, 204) << reply.body;
  // 40 children ran at once; the change itself took the request's worker.
  EXPECT_LE(peak, idle_.threads + 2) << "idle " << idle_.threads;
  EXPECT_EQ(SetsRun(), 5 * kServices);
  std::string held;
  EXPECT_TRUE(BackToIdle(&held)) << held;
}

TEST_F(ServerRunnerTest, ChildrenLeftRunningAfterAFailureAreAllCollected) {
  // On every service one invocation fails at once and another takes a
  // second and a half: the failure is answered long before they end.
  machine_.env()["NETWORKSETUP_SIM_FAIL"] = "-setsocksfirewallproxystate:4";
  machine_.env()["NETWORKSETUP_SIM_SLOW"] = "-setwebproxystate:1500";
  StartServer();
  const auto start = std::chrono::steady_clock::now();
  const auto [reply, peak] = Watched(kDisable);
  const auto answered = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("{\"status\":\"error\",\"message\":\"执行 networksetup [-setsocksfirewallproxystate"))
      << reply.body;
  EXPECT_LE(peak, idle_.threads + 2) << "idle " << idle_.threads;
  // The slow ones were still running when the failure came back.
  const auto slow_done = [&] {
    return std::ranges::count_if(machine_.Log(), [](const support::LogEntry& e) {
      return e.args[0] == "-setwebproxystate";
    });
  };
  if (answered < 1s) {
    EXPECT_EQ(slow_done(), 0);
  }
  for (int i = 0; i < 200 && slow_done() < kServices; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow_done(), kServices);
  // Every child of the change has run to its end and been reaped; the
  // reaper has ended too, and nothing is left open.
  std::string held;
  EXPECT_TRUE(BackToIdle(&held)) << held;
  EXPECT_EQ(SetsRun(), 5 * kServices);
}

}  // namespace
