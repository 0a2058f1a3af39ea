/*
 * Runs the server as a child process and measures it from outside. Start sends the child's output
 * to files and polls the error file until the server reports listening. Alive both checks the
 * child and reaps it, leaving the outcome in ended_, which Stop and WaitForLevel depend on through
 * it.
 */
#include "soak/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/spawn.h"

namespace soak {

using namespace std::chrono_literals;

std::string Describe(const Level& l) {
  // Resident memory comes in KiB: 1536 prints as 1.5MiB.
  return fmt::format("fds={} threads={} rss={:.1f}MiB", l.fds, l.threads, static_cast<double>(l.rss_kib) / 1024);
}

bool Server::Start(const std::string& dir, const std::string& sock, const std::vector<std::string>& env) {
  out_path_ = dir + "/server.out";
  err_path_ = dir + "/server.err";
  support::SpawnSpec child({CORVANE_BIN, "server", "-l", sock});
  child.env = env;
  child.out = support::Stdio::File(out_path_, O_WRONLY | O_CREAT | O_TRUNC);
  // Truncating matters because Start searches this file, and an old listening line would match at
  // once.
  child.err = support::Stdio::File(err_path_, O_WRONLY | O_CREAT | O_TRUNC);
  const std::expected<pid_t, int> started = support::Spawn(child);
  if (!started) {
    std::fprintf(stderr, "soak: cannot start %s: %s\n", CORVANE_BIN, std::strerror(started.error()));
    return false;
  }
  pid_ = *started;
  // Listening has begun once the server says so. (No connection is made
  // to find out: the server would still be closing it when its level is
  // first measured.)
  for (const auto until = Clock::now() + 10s; Clock::now() < until && Alive();) {
    // The trailing newline makes only a complete line match, not one whose path merely begins with
    // sock.
    if (Log().find("unix listening at: " + sock + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Server::Alive() {
  if (pid_ < 0) return false;
  // The exit status can be collected once; a second waitpid would fail and read as still running.
  if (!ended_.empty()) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = WIFSIGNALED(status) ? fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)))
                               : fmt::format("exited with status {}", WEXITSTATUS(status));
  return false;
}

void Server::Stop() {
  // Skips a child already reaped, whose pid may be reused, so the destructor can follow an
  // explicit Stop.
  if (Alive()) {
    kill(pid_, SIGTERM);
    support::WaitFor(pid_);
    ended_ = "stopped";
  }
}

std::string Server::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Level WaitForLevel(Server& server, const Level& target, double limit, double* seconds, bool* reached) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  Level now = support::SampleProcess(server.pid());
  // Memory is not compared, so a target may carry -1 there.
  while ((now.fds != target.fds || now.threads != target.threads) && Clock::now() < until && server.Alive()) {
    std::this_thread::sleep_for(20ms);
    now = support::SampleProcess(server.pid());
  }
  *reached = now.fds == target.fds && now.threads == target.threads;
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return now;
}

}  // namespace soak
