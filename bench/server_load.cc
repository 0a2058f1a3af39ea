// A load client for the control server's socket (or any HTTP/1.1 server on a
// Unix-domain socket).
//
//   server_load load [--threads] SOCKET CONNECTIONS SECONDS [PATH]
//     keeps CONNECTIONS keep-alive connections busy with GET PATH (/ping)
//     for SECONDS, one request in flight on each, and prints requests/s and
//     the p50 and p99 latency.
//   server_load idle SOCKET CONNECTIONS PID [PATH]
//     prints the resident memory of process PID, then opens CONNECTIONS
//     connections, sends one GET PATH on each and leaves them idle, and
//     prints the memory again and the difference per connection.
//
// By default one thread drives all connections through epoll, so the client
// costs the same whichever server it measures, and little. With --threads
// each connection has a thread of its own doing blocking sends and
// receives, as most client libraries do; that client takes CPU of its own.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "percentile.h"
#include "support/connect.h"
#include "support/http_reply.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "server_load: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int Connect(const std::string& path) {
  const int fd = support::Connect(path);
  if (fd < 0) Die("connect " + path);
  return fd;
}

// Length of the complete response at the start of `data`, or 0 when more
// is needed.
size_t ResponseLength(std::string_view data) {
  const size_t length = support::ReplyLength(data);
  if (length == support::kMalformed) {
    errno = EPROTO;
    Die("malformed reply");
  }
  return length;
}

struct Conn {
  int fd = -1;
  std::string in;
  Clock::time_point sent;
};

long RssKiB(int pid) { return support::SampleProcess(pid).rss_kib; }

// Sends the request on every connection and waits for all the answers.
// With `until` set, sends again after each answer until that time, and
// records every latency in `latencies`.
long Drive(std::vector<Conn>& conns, const std::string& request, Clock::time_point until,
           std::vector<double>* latencies) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  auto send_request = [&](Conn& c) {
    c.sent = Clock::now();
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      Die("send");
  };
  for (Conn& c : conns) send_request(c);
  size_t in_flight = conns.size();
  long done = 0;
  std::vector<epoll_event> events(256);
  char buf[16384];
  while (in_flight > 0) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("no answer within 10s");
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got <= 0) Die("connection closed by the server");
      c.in.append(buf, static_cast<size_t>(got));
      const size_t length = ResponseLength(c.in);
      if (length == 0) continue;
      c.in.erase(0, length);
      const auto now = Clock::now();
      ++done;
      if (latencies) latencies->push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
      if (now < until) {
        send_request(c);
      } else {
        --in_flight;
      }
    }
  }
  close(ep);
  return done;
}

// The same load with a thread per connection: each sends, reads until its
// answer is whole, and sends again until `until`.
long DriveThreads(std::vector<Conn>& conns, const std::string& request, Clock::time_point until,
                  std::vector<double>* latencies) {
  std::vector<std::vector<double>> per_thread(conns.size());
  std::vector<long> done(conns.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < conns.size(); ++i) {
    threads.emplace_back([&, i] {
      Conn& c = conns[i];
      per_thread[i].reserve(1 << 16);
      char buf[16384];
      do {
        c.sent = Clock::now();
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
          Die("send");
        size_t length;
        while ((length = ResponseLength(c.in)) == 0) {
          const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
          if (got <= 0) Die("connection closed by the server");
          c.in.append(buf, static_cast<size_t>(got));
        }
        c.in.erase(0, length);
        ++done[i];
        per_thread[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
      } while (Clock::now() < until);
    });
  }
  for (std::thread& t : threads) t.join();
  long total = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    total += done[i];
    latencies->insert(latencies->end(), per_thread[i].begin(), per_thread[i].end());
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bool threads = false;
  if (argc > 2 && std::string_view(argv[2]) == "--threads") {
    threads = true;
    argv[2] = argv[1];
    ++argv;
    --argc;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: server_load load [--threads] SOCKET CONNECTIONS SECONDS [PATH]\n"
                 "       server_load idle SOCKET CONNECTIONS PID [PATH]\n");
    return 2;
  }
  const std::string mode = argv[1], socket_path = argv[2];
  const int connections = std::atoi(argv[3]);
  const std::string path = argc > 5 ? argv[5] : "/ping";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";

  std::vector<Conn> conns(static_cast<size_t>(connections));
  if (mode == "load") {
    const double seconds = std::atof(argv[4]);
    for (Conn& c : conns) c.fd = Connect(socket_path);
    Drive(conns, request, {}, nullptr);  // warm up: one request on each
    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    const auto start = Clock::now();
    const Clock::time_point until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const long done = threads ? DriveThreads(conns, request, until, &latencies)
                              : Drive(conns, request, until, &latencies);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("client=%s connections=%d requests=%ld seconds=%.2f rps=%.0f p50_us=%.1f p99_us=%.1f\n",
                threads ? "threads" : "epoll", connections,
                done, elapsed, static_cast<double>(done) / elapsed, bench::Percentile(latencies, 0.50),
                bench::Percentile(latencies, 0.99));
  } else if (mode == "idle") {
    const int pid = std::atoi(argv[4]);
    const long before = RssKiB(pid);
    for (Conn& c : conns) c.fd = Connect(socket_path);
    Drive(conns, request, {}, nullptr);
    usleep(500 * 1000);  // let the server settle
    const long after = RssKiB(pid);
    std::printf("idle_connections=%d rss_before_kib=%ld rss_after_kib=%ld per_connection_kib=%.1f\n",
                connections, before, after,
                static_cast<double>(after - before) / static_cast<double>(connections));
  } else {
    std::fprintf(stderr, "server_load: unknown mode %s\n", mode.c_str());
    return 2;
  }
  for (Conn& c : conns) close(c.fd);
  return 0;
}
