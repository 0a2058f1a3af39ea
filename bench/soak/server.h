// The server under test: `corvane server` started on the simulated machine,
// and what it holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/proc.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using Level = support::ProcessLevel;

std::string Describe(const Level& l);

class Server {
 public:
  // Starts `corvane server -l SOCK` with `env`, its standard output and
  // error going to files in `dir`, and SIGPIPE at its default whatever this
  // process does with it; true once it listens.
  bool Start(const std::string& dir, const std::string& sock, const std::vector<std::string>& env);
  ~Server() { Stop(); }

  pid_t pid() const { return pid_; }

  // Whether it still runs; once it has ended, how, in `ended()`.
  bool Alive();
  const std::string& ended() const { return ended_; }

  void Stop();

  std::string Log() const { return ReadFile(err_path_); }
  std::string Output() const { return ReadFile(out_path_); }

 private:
  static std::string ReadFile(const std::string& path);

  pid_t pid_ = -1;
  std::string ended_;
  std::string out_path_, err_path_;
};

// Waits until the server holds exactly `target`'s descriptors and threads,
// or `limit` has passed; returns the last sample, and in `seconds` how long
// it took.
Level WaitForLevel(Server& server, const Level& target, double limit, double* seconds, bool* reached);

}  // namespace soak
