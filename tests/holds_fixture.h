// The fixture of the tests of holds and guards: the built server keeping
// its ledger in a folder of the simulated machine, and clients that hold a
// change for as long as they run.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "server_fixture.h"

namespace support {

using namespace std::chrono_literals;

// A client that sends one change with restore_on_exit, prints the reply's
// status line, and stays until it is killed.
inline const char* const kHoldingClient = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
body = sys.argv[3].encode()
s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (sys.argv[2].encode(), len(body)) + body)
print(s.recv(65536).decode(), flush=True)
time.sleep(600)
)";

class HoldsTest : public support::ServerTest {
 protected:
  explicit HoldsTest(std::optional<std::string> services = std::nullopt) : ServerTest(std::move(services)) {}

  void SetUp() override {
    ServerTest::SetUp();
    state_ = machine_.dir() + "/state-dir";
  }

  // The server keeping its ledger in state_.
  void StartServer(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--state-dir", state_});
    ServerTest::StartServer(more);
  }

  // A client process holding `body` sent to `route`, once it has its reply;
  // run after the command prefix `as`, when given (another user's).
  std::unique_ptr<Child> Hold(const std::string& body, const std::string& route = "/proxy",
                              std::vector<std::string> as = {}) {
    as.insert(as.end(), {"/usr/bin/python3", "-c", kHoldingClient, sock_, route, body});
    auto client = std::make_unique<Child>(as, machine_.env());
    EXPECT_TRUE(client->WaitForOutput("HTTP/1.1 ", 60s)) << client->ErrSoFar() << server_->ErrSoFar();
    return client;
  }

  // A request from a client that ends at once (run after `as`, when
  // given): the body, then the status code.
  std::string Send(const std::string& route, const std::string& body, std::vector<std::string> as = {}) {
    if (body.empty()) return CurlBody({"-X", "POST", "http://localhost" + route}, std::move(as));
    return CurlBody({"-d", body, "http://localhost" + route}, std::move(as));
  }

  std::string Web(const std::string& service = "Wi-Fi") { return machine_.Sim({"-getwebproxy", service}).out; }
  static std::string WebOf(const std::string& host, int port, bool on = true) {
    return fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n", on ? "Yes" : "No", host,
                       port);
  }
  // Sets the web proxy as another program would.
  void SetWebByHand(const std::string& host, int port) {
    ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", host, std::to_string(port)}).status, 0);
  }

  // Every setting of every service, to compare before and after.
  std::string Everything() { return machine_.Corvane({"status", "--all"}).out; }

  // Waits until `probe` gives `want`; false after a minute.
  template <class Probe>
  bool Becomes(Probe probe, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (probe() != want) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Kills a holding client and waits until the helper has dealt with its
  // end.
  void End(std::unique_ptr<Child>& client) {
    const pid_t pid = client->pid();
    client->Kill(SIGKILL);
    client->Wait();
    EXPECT_TRUE(server_->WaitForOutput(fmt::format("restore_on_exit: process {} ended", pid), 60s))
        << server_->ErrSoFar();
    // The entry is written once the put-back is over.
    EXPECT_TRUE(server_->WaitForOutput(fmt::format("process {} ended; RestoreSnapshot took:", pid), 60s));
  }

  // Where the ledger is kept, and whether it is there.
  std::string KeptFile() const { return state_ + "/kept.json"; }
  // Puts a networksetup first on PATH that refuses every change while
  // RefuseChanges(true) holds, and is the simulator otherwise.
  void InstallRefusingTool() {
    const std::string bin = machine_.dir() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/networksetup") << "#!/bin/sh\n"
                                         << "case \"$1\" in -set*) [ -e \"" << machine_.dir()
                                         << "/refuse\" ] && { echo '** Error: refused'; exit 4; };; esac\n"
                                         << "exec " << support::SimBinary() << " \"$@\"\n";
    std::filesystem::permissions(bin + "/networksetup", std::filesystem::perms::owner_all);
    machine_.env()["PATH"] = bin + ":" + machine_.env()["PATH"];
  }
  void RefuseChanges(bool refuse) {
    if (refuse) {
      std::ofstream(machine_.dir() + "/refuse") << "";
    } else {
      std::filesystem::remove(machine_.dir() + "/refuse");
    }
  }

  bool KeptFileExists() const { return access(KeptFile().c_str(), F_OK) == 0; }

  std::string state_;
};

// A guarded hold: the server watches the simulator's state file, which the
// simulator replaces on every change as macOS replaces its preferences.
class GuardTest : public HoldsTest {
 protected:
  // A guarded hold of Wi-Fi's proxies at 10.0.0.1:1, bypassing "a".
  static inline const std::string kGuardedWeb =
      R"({"server":"10.0.0.1:1","bypass":"a","device":"Wi-Fi","restore_on_exit":true,"guard":true})";

  void StartGuardingServer() { StartServer({"--watch-file", machine_.dir() + "/state/state"}); }
};

}  // namespace support
