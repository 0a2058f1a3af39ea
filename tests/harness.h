// Helpers for tests that drive the built programs: run a program with an
// environment of the test's own and capture what it prints, and a simulated
// machine (a fresh networksetup state folder with the simulator first on PATH).
// All test support, here and in support/, lives in the namespace `support`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/connect.h"

namespace support {

using Env = std::map<std::string, std::string>;

struct RunResult {
  std::string out, err;
  int status = -1;  // exit status; -1 when the child ended by a signal or never started
  int signal = 0;   // the signal that ended the child, or 0
};

// A child process started now and waited for later. What it prints is
// collected all along, so it never blocks on a full pipe. The destructor
// kills (SIGKILL) and reaps a child that is still running.
// The first Child makes this process ignore SIGPIPE (its children start
// with the default), so writing to a child that has gone never kills a test.
class Child {
 public:
  // Starts argv[0] (a path; no PATH search) with exactly `env` and `input`
  // on its standard input. A child that cannot start ends at once with
  // status -1 and the reason in `err`.
  Child(const std::vector<std::string>& argv, const Env& env, std::string_view input = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the child has already been reaped.
  void Kill(int sig);
  // Waits until the child has ended and its output is read.
  RunResult Wait();
  // Waits until standard output or standard error holds `needle`; false
  // when the child ends or `timeout` passes first.
  bool WaitForOutput(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string OutSoFar() const;
  std::string ErrSoFar() const;
  // Whether the child has ended and been reaped.
  bool Ended() const;

 private:
  void Pump(int in_fd, int out_fd, int err_fd);
  bool Exited();

  pid_t pid_ = -1;
  std::string input_;
  std::thread pump_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  RunResult result_;
  bool reaped_ = false;
};

// Runs a program to its end: Child, then Wait. Inside a TEST body call it
// as support::Run, since gtest's own Test::Run hides the plain name.
RunResult Run(const std::vector<std::string>& argv, const Env& env, std::string_view input = {});

// The path of the program `name` in the system's own folders (not the
// test's PATH), or empty when it is not installed.
std::string Interpreter(const std::string& name);

// The built programs.
std::string CorvaneBinary();
std::string SimBinary();

// One line of the simulator's invocation log.
struct LogEntry {
  std::vector<std::string> args;
  int64_t start = 0, end = 0;  // wall clock, nanoseconds since the epoch
  int status = 0;
  bool killed = false;  // ended by a NETWORKSETUP_SIM_FAIL KILL
};

// A fresh simulated machine in a temporary folder, removed by the
// destructor. Its environment: NETWORKSETUP_SIM_DIR=<dir>/state,
// NETWORKSETUP_SIM_LOG=<dir>/log.jsonl, PATH with the simulator's folder
// first, HOME=<dir>, LANG=C.UTF-8, CORVANE_CHECK_LEDGER=1,
// NETWORKSETUP_SIM_SERVICES when given,
// and the sanitizer options of the test's own environment, if any.
class SimMachine {
 public:
  explicit SimMachine(std::optional<std::string> services = std::nullopt);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  // Tests add NETWORKSETUP_SIM_DELAY_MS, _FAIL, _SLOW and the like here.
  Env& env() { return env_; }
  const std::string& dir() const { return dir_; }
  std::string log_path() const { return dir_ + "/log.jsonl"; }

  RunResult Corvane(const std::vector<std::string>& args, std::string_view input = {});
  std::unique_ptr<Child> StartCorvane(const std::vector<std::string>& args);
  RunResult Sim(const std::vector<std::string>& args);
  // Everything the get forms print for `service`: its settings, to compare
  // before and after. Runs with env(), so clear faults first.
  std::string Settings(const std::string& service);

  // The log's lines in order; a line that is not a well-formed entry fails
  // the test and is left out.
  std::vector<LogEntry> Log() const;
  void ClearLog();

 private:
  std::string dir_;
  Env env_;
};

}  // namespace support
