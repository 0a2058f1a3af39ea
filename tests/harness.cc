#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "support/spawn.h"

namespace support {

namespace {

bool MakePipe(int fds[2]) { return corvane::platform::OpenPipe(fds) == 0; }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Env& env, std::string_view input)
    : input_(input) {
  // Writing to a child that stopped reading must not kill the test.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int rc = EINVAL;
  if (!argv.empty() && MakePipe(in) && MakePipe(out) && MakePipe(err)) {
    support::SpawnSpec child(argv);
    child.env.emplace();
    for (const auto& [name, value] : env) child.env->push_back(name + "=" + value);
    child.in = support::Stdio::Descriptor(in[0]);
    child.out = support::Stdio::Descriptor(out[1]);
    child.err = support::Stdio::Descriptor(err[1]);
    const std::expected<pid_t, int> started = support::Spawn(child);
    rc = started ? 0 : started.error();
    if (started) pid_ = *started;
  } else if (!argv.empty()) {
    rc = errno;
  }
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    CloseFd(err[0]);
    pid_ = -1;
    reaped_ = true;
    result_.err =
        fmt::format("cannot start {}: {}", argv.empty() ? "" : argv[0], std::strerror(rc));
    return;
  }
  for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pump_ = std::thread(&Child::Pump, this, in[1], out[0], err[0]);
}

Child::~Child() {
  if (pump_.joinable()) {
    Kill(SIGKILL);
    pump_.join();
  }
}

// Whether the child has ended, without reaping it: until it is reaped its
// pid cannot be reused, so Kill() never reaches another process. macOS's
// waitid also reports a stopped child despite WEXITED alone, so the reason
// is checked.
bool Child::Exited() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_ &&
         (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

void Child::Pump(int in_fd, int out_fd, int err_fd) {
  std::string_view pending = input_;
  if (pending.empty()) CloseFd(in_fd);

  // Reads what is there; false at the end of the stream.
  auto drain = [this](int fd, std::string RunResult::*sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (result_.*sink).append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno == EAGAIN;
    }
  };

  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {out_fd, err_fd}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    if (in_fd >= 0) fds[count++] = {in_fd, POLLOUT, 0};
    if (poll(fds, count, 100) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t n = write(in_fd, pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) CloseFd(in_fd);
      } else if (fds[i].fd == out_fd) {
        if (!drain(out_fd, &RunResult::out)) CloseFd(out_fd);
      } else if (!drain(err_fd, &RunResult::err)) {
        CloseFd(err_fd);
      }
    }
    // A grandchild may still hold the pipes open; once the child itself has
    // ended, what it wrote is all in the pipes already.
    if (Exited()) {
      if (out_fd >= 0) drain(out_fd, &RunResult::out);
      if (err_fd >= 0) drain(err_fd, &RunResult::err);
      break;
    }
  }
  CloseFd(in_fd);
  CloseFd(out_fd);
  CloseFd(err_fd);

  // A child may close its output and run on (a server writing to a log file
  // of its own): wait for its end without the lock, which Kill() and the
  // readers of its output take meanwhile.
  while (!Exited()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int status = 0;
  std::lock_guard lock(mu_);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  changed_.notify_all();
}

void Child::Kill(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) kill(pid_, sig);
}

RunResult Child::Wait() {
  if (pump_.joinable()) pump_.join();
  std::lock_guard lock(mu_);
  return result_;
}

bool Child::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    return result_.out.find(needle) != std::string::npos ||
           result_.err.find(needle) != std::string::npos;
  };
  changed_.wait_for(lock, timeout, [&] { return found() || reaped_; });
  return found();
}

std::string Child::OutSoFar() const {
  std::lock_guard lock(mu_);
  return result_.out;
}

std::string Child::ErrSoFar() const {
  std::lock_guard lock(mu_);
  return result_.err;
}

bool Child::Ended() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

RunResult Run(const std::vector<std::string>& argv, const Env& env, std::string_view input) {
  return Child(argv, env, input).Wait();
}

std::string Interpreter(const std::string& name) {
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return "";
}

std::string CorvaneBinary() { return CORVANE_BIN; }
std::string SimBinary() { return std::string(SIM_BIN_DIR) + "/networksetup"; }

SimMachine::SimMachine(std::optional<std::string> services) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/corvane-test-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  dir_ = pattern;
  env_ = {
      {"NETWORKSETUP_SIM_DIR", dir_ + "/state"},
      {"NETWORKSETUP_SIM_LOG", log_path()},
      {"PATH", fmt::format("{}:/usr/bin:/bin", SIM_BIN_DIR)},
      {"HOME", dir_},
      {"LANG", "C.UTF-8"},
      // A helper started here checks its ledger at every save.
      {"CORVANE_CHECK_LEDGER", "1"},
  };
  if (services) env_["NETWORKSETUP_SIM_SERVICES"] = *services;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env_[name] = value;
  }
}

SimMachine::~SimMachine() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

RunResult SimMachine::Corvane(const std::vector<std::string>& args, std::string_view input) {
  std::vector<std::string> argv{CorvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env_, input);
}

std::unique_ptr<Child> SimMachine::StartCorvane(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CorvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, env_);
}

RunResult SimMachine::Sim(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SimBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env_);
}

std::string SimMachine::Settings(const std::string& service) {
  std::string out;
  for (const char* option : {"-getautoproxyurl", "-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy",
                             "-getproxybypassdomains", "-getproxyautodiscovery"})
    out += Sim({option, service}).out;
  return out;
}

std::vector<LogEntry> SimMachine::Log() const {
  std::vector<LogEntry> entries;
  std::ifstream file(log_path());
  std::string line;
  while (std::getline(file, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    bool ok = j.is_object() && j.contains("args") && j["args"].is_array() && j.contains("start") &&
              j["start"].is_number_integer() && j.contains("end") && j["end"].is_number_integer() &&
              j.contains("status") && j["status"].is_number_integer();
    LogEntry entry;
    for (const nlohmann::json& arg : ok ? j["args"] : nlohmann::json::array()) {
      ok = ok && arg.is_string();
      if (ok) entry.args.push_back(arg.get<std::string>());
    }
    if (!ok) {
      ADD_FAILURE() << "malformed simulator log line: " << line;
      continue;
    }
    entry.start = j["start"].get<int64_t>();
    entry.end = j["end"].get<int64_t>();
    entry.status = j["status"].get<int>();
    entry.killed = j.contains("signal") && j["signal"] == "KILL";
    entries.push_back(std::move(entry));
  }
  return entries;
}

void SimMachine::ClearLog() {
  std::error_code ec;
  std::filesystem::remove(log_path(), ec);
}

}  // namespace support
