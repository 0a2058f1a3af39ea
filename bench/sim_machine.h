// A fresh simulated machine of three services for the end-to-end
// benchmarks: its folder, the environment that puts the simulator first on
// PATH, its invocations so far, and the simulator run by hand as another
// program would; `corvane server` started on it, and a request to it.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/connect.h"
#include "support/spawn.h"

namespace bench {

[[noreturn]] inline void Die(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::exit(1);
}

struct SimMachine {
  std::string dir;
  std::vector<std::string> env;

  explicit SimMachine(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) Die(name.c_str(), "cannot make a folder");
    dir = pattern;
    const char* path = std::getenv("PATH");
    env = {"NETWORKSETUP_SIM_DIR=" + dir + "/state", "NETWORKSETUP_SIM_LOG=" + dir + "/log.jsonl",
           "NETWORKSETUP_SIM_SERVICES=Wi-Fi=en0;USB 10/100/1000 LAN=en7;Thunderbolt Bridge=bridge0",
           "PATH=" + std::string(SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"), "HOME=" + dir, "LANG=C.UTF-8"};
    Sim({"-getwebproxy", "Wi-Fi"});  // the state file exists, as a Mac's preferences do
  }
  ~SimMachine() { std::filesystem::remove_all(dir); }
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // The file the simulator replaces on every change.
  std::string state() const { return dir + "/state/state"; }

  // The simulator's log: one line per invocation.
  std::vector<std::string> LogLines() const {
    std::ifstream log(dir + "/log.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(std::move(line));
    return lines;
  }
  long Invocations() const { return static_cast<long>(LogLines().size()); }

  void Sim(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {std::string(SIM_BIN_DIR) + "/networksetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnSpec launch(argv);
    launch.env = env;
    const auto pid = support::Spawn(launch);
    if (!pid || support::WaitFor(*pid) != 0) Die("networksetup", "the simulator failed");
  }
};

// `corvane server` on `machine`, its ledger and socket in the machine's
// folder, watching the simulator's state file; stopped when it goes.
class ServerProcess {
 public:
  ServerProcess(const SimMachine& machine, const std::vector<std::string>& more = {})
      : sock_(machine.dir + "/helper.sock") {
    std::vector<std::string> argv = {CORVANE_BIN,  "server",          "-l", sock_, "--state-dir", machine.dir + "/kept",
                                     "--watch-file", machine.state()};
    argv.insert(argv.end(), more.begin(), more.end());
    support::SpawnSpec launch(argv);
    launch.env = machine.env;
    launch.err = support::Stdio::File(machine.dir + "/server.log", O_WRONLY | O_CREAT | O_TRUNC);
    const auto pid = support::Spawn(launch);
    if (!pid) Die("corvane", "cannot start the server");
    pid_ = *pid;
    for (int i = 0; i < 6000; ++i) {
      const int fd = support::Connect(sock_, std::chrono::milliseconds(10));
      if (fd >= 0) {
        close(fd);
        return;
      }
      usleep(10'000);
    }
    Die("corvane", "the server did not listen within a minute");
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    support::WaitFor(pid_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& sock() const { return sock_; }

  // Sends POST `route` with `body` from this process on a connection of
  // its own, and waits for the reply's first bytes; the connection, left
  // open (a hold's client is this process), and whether the reply was
  // `status`.
  int Post(const std::string& route, const std::string& body, const char* status, bool* as_expected) const {
    const int fd = support::Connect(sock_);
    if (fd < 0) Die("corvane", "cannot connect");
    const std::string request = "POST " + route + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("corvane", "cannot send");
    char reply[4096];
    const ssize_t n = read(fd, reply, sizeof reply);
    *as_expected = n > 0 && std::string(reply, static_cast<size_t>(n)).rfind(std::string("HTTP/1.1 ") + status, 0) == 0;
    return fd;
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
};

}  // namespace bench
