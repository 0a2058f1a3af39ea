/*
 * Runs the built server as a child process and gives tests the means to talk to it and compare its
 * log. The start methods each build a ServerLaunch and pass it to Launch, which fills server_ and
 * returns once the log entry and the socket are both there. Requests then go through sock_, by raw
 * connection or curl, and the log methods read what server_ has printed, so a start has to come
 * first.
 */
#include "server_fixture.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "support/file_text.h"
#include "support/log_stamp.h"

namespace support {

namespace {

using namespace std::chrono_literals;

const std::string kCurl = "/usr/bin/curl";

bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A duration in the compact form: 350.2ms, 12µs, 800ns, 1.5s, 1m2.5s.
bool IsDuration(std::string_view s) {
  // These units go first because "ms" also ends in 's'. The first character outside the number
  // must be where the unit begins: in "350.2ms" that is index 5, which is 7 - 2.
  for (std::string_view unit : {"ns", "µs", "ms"})
    if (s.ends_with(unit))
      return s.size() > unit.size() && s.find_first_not_of("0123456789.") == s.size() - unit.size();
  // Plain seconds may carry hours and minutes before them, so 'h' and 'm' count as part of the
  // number: "1m2.5s" passes with its 's' at index 5.
  return s.ends_with('s') && s.size() > 1 && s.find_first_not_of("0123456789.hm") == s.size() - 1;
}

}  // namespace

ServerLaunch CorvaneServer(const std::vector<std::string>& args, const std::string& sock) {
  std::vector<std::string> argv{CorvaneBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return {argv, sock, "", ""};
}

testing::AssertionResult Launch(SimMachine& machine, const ServerLaunch& launch, std::unique_ptr<Child>* server) {
  *server = std::make_unique<Child>(launch.argv, machine.env());
  Child& child = **server;
  // The closing newline makes the match cover the whole path, so a longer path that begins the
  // same way does not count.
  const std::string entry = "unix listening at: " + (launch.shown.empty() ? launch.sock : launch.shown) + "\n";
  // Both waits below draw on this one deadline, so together they stay within the limit.
  const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                    0ms);
  };
  // The entry is written once the socket listens; the socket file is
  // looked at as well, since the log may be written somewhere else.
  bool logged = false;
  if (launch.log_file.empty()) {
    logged = child.WaitForOutput(entry, left());
  } else {
    // The file is read before the time and the child are checked, so it is looked at at least
    // once. A child that has ended stops the wait early.
    while (!(logged = FileText(launch.log_file).find(entry) != std::string::npos) && left() > 0ms &&
           !child.Ended())
      std::this_thread::sleep_for(20ms);
  }
  while (logged && !IsSocket(launch.sock) && left() > 0ms) std::this_thread::sleep_for(10ms);
  if (logged && IsSocket(launch.sock)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the server did not log \"" << entry.substr(0, entry.size() - 1)
                                     << "\" with a socket there within " << kServerStartLimit.count()
                                     << " s; it printed:\n"
                                     << child.OutSoFar() << child.ErrSoFar()
                                     << (launch.log_file.empty() ? "" : FileText(launch.log_file));
}

std::string ReadAll(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole read: a peer that keeps sending can hold
    // this longer than `quiet`. A poll error is reported like a timeout.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out + "<open>";
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Exchange(const std::string& sock, const std::string& request, std::chrono::milliseconds quiet) {
  const int fd = Connect(sock);
  if (fd < 0) return "<connect failed>";
  (void)!write(fd, request.data(), request.size());
  std::string out = ReadAll(fd, quiet);
  close(fd);
  return out;
}

std::string NormalizedLog(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // The newline stays with its line, and a last line without one is kept as it is.
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(pos, end - pos);
    pos = end;
    // This has to come before the test below, which looks for the "T " put here.
    if (StartsWithStamp(line)) line = "T " + line.substr(kStampLength);
    // The start's descriptor limit is the machine's: its own test reads it.
    if (line.starts_with("T open files: ")) continue;
    if (const size_t took = line.find("took: "); took != std::string::npos) {
      const size_t start = took + 6;
      // A value that ends the log without a newline gives npos, which is cut to the line's length.
      // "took: 12.5ms\n" becomes "took: D\n"; a value that is no duration stays.
      const size_t stop = std::min(line.find_first_of(" \n", start), line.size());
      if (IsDuration(line.substr(start, stop - start))) line = line.substr(0, start).append("D").append(line, stop);
    }
    out += line;
  }
  return out;
}

void ServerTest::StartServer(const std::vector<std::string>& more) {
  std::vector<std::string> args{"server", "-l", sock_};
  args.insert(args.end(), more.begin(), more.end());
  ServerLaunch launch = CorvaneServer(args, sock_);
  // Only the form with the path as a separate argument is recognized; otherwise the entry is
  // awaited in the child's output.
  if (const auto flag = std::ranges::find(more, "--log-file"); flag != more.end() && flag + 1 != more.end())
    launch.log_file = *(flag + 1);
  // A failed assertion leaves this method only, so the calling test runs on unless it checks for a
  // fatal failure.
  ASSERT_TRUE(Launch(machine_, launch, &server_));
}

void ServerTest::StartServerThrough(const std::string& script, const std::vector<std::string>& args,
                                    const std::string& log_file) {
  ServerLaunch launch{{"/bin/sh", "-c", script, CorvaneBinary(), sock_}, sock_, "", log_file};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  ASSERT_TRUE(Launch(machine_, launch, &server_));
}

void ServerTest::StartServerWithDescriptorLimit(int limit) {
  // The limit set in the shell survives exec, which also keeps the process id, so server_ holds
  // the server itself. If ulimit fails, no server starts.
  StartServerThrough(fmt::format("ulimit -n {} && exec \"$0\" server -l \"$1\"", limit));
}

RunResult ServerTest::Curl(std::vector<std::string> args, std::vector<std::string> as) {
  as.insert(as.end(), {kCurl, "-sS", "--unix-socket", sock_});
  as.insert(as.end(), args.begin(), args.end());
  return support::Run(as, machine_.env());
}

std::string ServerTest::CurlBody(std::vector<std::string> args, std::vector<std::string> as) {
  // curl writes this after the body with no separator, so a pong reply ends in "}\n200".
  args.insert(args.begin(), {"-w", "%{http_code}"});
  return Curl(std::move(args), std::move(as)).out;
}

std::string ServerTest::Log() const { return NormalizedLog(server_->ErrSoFar()); }

std::string ServerTest::LogWith(std::string_view raw) const {
  // `raw` is matched before normalization, so it needs the text as printed, not "T " or "D". The
  // result is not checked: if the wait fails, the log so far is returned.
  server_->WaitForOutput(raw);
  return Log();
}

}  // namespace support
