// Wall time of whole operations against a simulated machine whose every
// networksetup run takes 200 ms, each against its floor: the same
// invocations started by a minimal spawner (posix_spawn, then waitpid), in
// the rounds the operation needs: the listing first where it lists, then
// its reads all at once, then its changes all at once. The aim is at most
// 1.05 × the floor. Through `corvane server` every change first reads what
// it keeps (the read round): `POST /disable` and a held `POST /proxy` on 8
// services, and the first `POST /proxy` without a bypass on 3 services (aim
// at most 1.35 × its three rounds); for `POST /disable` also the server's
// thread count while it works against its count when idle (the aim is at
// most idle + 2: the request's worker, and the reaper should a child
// fail).
//
//   operations_bench [RUNS]     (best of RUNS, 5 by default)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/connect.h"
#include "support/http_reply.h"
#include "support/proc.h"
#include "support/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
constexpr int kServices = 8;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Starts every invocation of `round` at once and waits for them all.
void RunRound(const std::vector<Args>& round) {
  const std::string sim = std::string(SIM_BIN_DIR) + "/networksetup";
  std::vector<pid_t> pids;
  for (const Args& args : round) {
    Args argv = {sim};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::expected<pid_t, int> pid = support::Spawn(support::SpawnSpec(argv));
    if (!pid) {
      std::fprintf(stderr, "operations_bench: cannot start the simulator\n");
      std::exit(1);
    }
    pids.push_back(*pid);
  }
  for (pid_t pid : pids) support::WaitFor(pid);
}

// The minimal spawner: each round's invocations at once, the rounds in order.
double Floor(const std::vector<std::vector<Args>>& rounds) {
  const auto start = Clock::now();
  for (const auto& round : rounds) RunRound(round);
  return Seconds(start);
}

std::vector<Args> OnEveryService(const std::vector<Args>& rows, int services = kServices) {
  std::vector<Args> out;
  for (int i = 1; i <= services; ++i)
    for (const Args& row : rows) {
      Args args = {row[0], "Service " + std::to_string(i)};
      args.insert(args.end(), row.begin() + 1, row.end());
      out.push_back(args);
    }
  return out;
}

const std::vector<Args> kListing = {{"-listnetworkserviceorder"}};
// What a change through the server reads of every service first.
const std::vector<Args> kReadRows = {{"-getwebproxy"},           {"-getsecurewebproxy"}, {"-getsocksfirewallproxy"},
                                     {"-getproxybypassdomains"}, {"-getautoproxyurl"},   {"-getproxyautodiscovery"}};
const std::vector<Args> kDisableRows = {{"-setautoproxystate", "off"},
                                        {"-setproxyautodiscovery", "off"},
                                        {"-setwebproxystate", "off"},
                                        {"-setsecurewebproxystate", "off"},
                                        {"-setsocksfirewallproxystate", "off"}};
const std::vector<Args> kProxyRows = {{"-setautoproxystate", "off"},
                                      {"-setproxyautodiscovery", "off"},
                                      {"-setwebproxy", "127.0.0.1", "7890"},
                                      {"-setsecurewebproxy", "127.0.0.1", "7890"},
                                      {"-setsocksfirewallproxy", "127.0.0.1", "7890"},
                                      {"-setproxybypassdomains", "localhost", "*.local"}};

// `corvane server` on a socket in `dir`, for the POST /disable case.
class Server {
 public:
  // A server of the machine in NETWORKSETUP_SIM_DIR now.
  Server(const std::string& dir, const std::string& name) : sock_(dir + "/" + name + ".sock") {
    const std::expected<pid_t, int> pid = support::Spawn(
        support::SpawnSpec({CORVANE_BIN, "server", "-l", sock_, "--state-dir", dir + "/" + name + "-state"}));
    if (!pid) return;
    pid_ = *pid;
    for (const auto start = Clock::now(); Seconds(start) < 10; usleep(10000)) {
      const int fd = support::Connect(sock_);
      if (fd >= 0) {
        close(fd);
        return;
      }
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      support::WaitFor(pid_);
    }
  }
  pid_t pid() const { return pid_; }

  // Sends `request` on a new connection; the wall time until the whole
  // reply, or -1 when none came.
  double Exchange(const std::string& request, support::HttpReply* reply) const {
    const auto start = Clock::now();
    const int fd = support::Connect(sock_);
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      if (fd >= 0) close(fd);
      return -1;
    }
    std::string in;
    char buf[4096];
    size_t length = 0;
    while (length == 0) {
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      in.append(buf, static_cast<size_t>(got));
      length = support::ParseReply(in, reply);
      if (length == support::kMalformed) break;
    }
    close(fd);
    return length == 0 || length == support::kMalformed ? -1 : Seconds(start);
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
};

// Samples the thread count of `pid` every millisecond until stopped.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), support::CountThreads(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  long Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

void Print(const char* name, double wall, double floor) {
  std::printf("%-26s wall %7.1f ms  floor %7.1f ms  ratio %.3f (aim <= 1.05)\n", name, wall * 1e3, floor * 1e3,
              wall / floor);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char dir[] = "/tmp/corvane-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string services;
  for (int i = 1; i <= kServices; ++i) services += "Service " + std::to_string(i) + "=lo;";
  setenv("NETWORKSETUP_SIM_DIR", (std::string(dir) + "/state").c_str(), 1);
  setenv("NETWORKSETUP_SIM_SERVICES", services.c_str(), 1);
  setenv("PATH", (std::string(SIM_BIN_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("NETWORKSETUP_SIM_DELAY_MS", "200", 1);

  std::vector<std::vector<Args>> status_reads = {kListing, {}};
  for (const char* option : {"-getautoproxyurl", "-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy",
                             "-getproxybypassdomains"})
    status_reads[1].push_back({option, "Service 1"});

  const struct {
    const char* name;
    Args args;
    std::vector<std::vector<Args>> rounds;
  } cases[] = {
      {"disable, 8 services", {CORVANE_BIN, "disable"}, {kListing, OnEveryService(kDisableRows)}},
      {"proxy, 8 services",
       {CORVANE_BIN, "proxy", "-s", "127.0.0.1:7890", "-b", "localhost,*.local"},
       {kListing, OnEveryService(kProxyRows)}},
      {"status", {CORVANE_BIN, "status"}, status_reads},
  };
  std::printf("simulated latency 200 ms, best of %d runs\n", runs);
  for (const auto& c : cases) {
    double best = 1e9, floor = 1e9;
    for (int i = 0; i < runs; ++i) {
      floor = std::min(floor, Floor(c.rounds));
      best = std::min(best, support::RunQuietly(c.args));
    }
    Print(c.name, best, floor);
  }

  // Changes through the server: each reads every service once, then sets.
  Server server(dir, "eight");
  if (server.pid() < 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let its threads start
  const long idle = support::CountThreads(server.pid());
  auto post = [](const char* route, const std::string& body) {
    return "POST " + std::string(route) +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string request;
    std::vector<std::vector<Args>> rounds;
  } changes[] = {
      {"POST /disable, 8 services", post("/disable", "{}"),
       {kListing, OnEveryService(kReadRows), OnEveryService(kDisableRows)}},
      // This program is the client that holds it.
      {"held POST /proxy, 8 svcs",
       post("/proxy", R"({"server":"127.0.0.1:7890","bypass":"localhost,*.local","restore_on_exit":true})"),
       {kListing, OnEveryService(kReadRows), OnEveryService(kProxyRows)}},
  };
  long peak = 0;
  for (const auto& c : changes) {
    double best = 1e9, floor = 1e9;
    for (int i = 0; i < runs; ++i) {
      floor = std::min(floor, Floor(c.rounds));
      ThreadWatch watch(server.pid());
      support::HttpReply reply;
      const double wall = server.Exchange(c.request, &reply);
      if (&c == &changes[0]) peak = std::max(peak, watch.Stop()); else watch.Stop();
      if (wall < 0 || reply.status != 204) {
        std::fprintf(stderr, "operations_bench: %s failed: %s %s\n", c.name, reply.status_line.c_str(),
                     reply.body.c_str());
        return 1;
      }
      best = std::min(best, wall);
    }
    Print(c.name, best, floor);
  }
  std::printf("%-26s idle %ld  peak during the change %ld  (aim <= idle + 2 = %ld)\n", "server threads", idle, peak,
              idle + 2);

  // The first POST /proxy without a bypass on 3 services, on a fresh
  // server each time: one listing, one read round (what it keeps and the
  // bypass it takes), the sets.
  const std::vector<std::vector<Args>> three_rounds = {
      kListing, OnEveryService(kReadRows, 3),
      OnEveryService({{"-setautoproxystate", "off"},
                      {"-setproxyautodiscovery", "off"},
                      {"-setwebproxy", "127.0.0.1", "7890"},
                      {"-setsecurewebproxy", "127.0.0.1", "7890"},
                      {"-setsocksfirewallproxy", "127.0.0.1", "7890"},
                      {"-setproxybypassdomains", "Empty"}},
                     3)};
  setenv("NETWORKSETUP_SIM_SERVICES", "Service 1=lo;Service 2=lo;Service 3=lo", 1);
  double best = 1e9, floor = 1e9;
  for (int i = 0; i < runs; ++i) {
    const std::string machine = std::string(dir) + "/three-" + std::to_string(i);
    setenv("NETWORKSETUP_SIM_DIR", machine.c_str(), 1);
    floor = std::min(floor, Floor(three_rounds));
    Server fresh(dir, "three-" + std::to_string(i));
    if (fresh.pid() < 0) return 1;
    support::HttpReply reply;
    const double wall = fresh.Exchange(post("/proxy", R"({"server":"127.0.0.1:7890"})"), &reply);
    if (wall < 0 || reply.status != 204) {
      std::fprintf(stderr, "operations_bench: first POST /proxy failed: %s %s\n", reply.status_line.c_str(),
                   reply.body.c_str());
      return 1;
    }
    best = std::min(best, wall);
  }
  std::printf("%-26s wall %7.1f ms  floor %7.1f ms  ratio %.3f (aim <= 1.35)\n", "first POST /proxy, 3 svcs",
              best * 1e3, floor * 1e3, best / floor);
  std::filesystem::remove_all(dir);
}
