#include "soak/drive.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "percentile.h"

namespace soak {

using namespace std::chrono_literals;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void PrintLatencies(Stats& stats) {
  std::printf("    %-8s %8s %10s %10s %10s %10s\n", "kind", "answered", "p50_ms", "p90_ms", "p99_ms", "max_ms");
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double>& v = stats.latency_us[k];
    if (v.empty()) continue;
    const double max = *std::max_element(v.begin(), v.end());
    std::printf("    %-8s %8zu %10.3f %10.3f %10.3f %10.3f\n", kKindNames[k], v.size(), bench::Percentile(v, 0.50) / 1000,
                bench::Percentile(v, 0.90) / 1000, bench::Percentile(v, 0.99) / 1000, max / 1000);
  }
}

void PrintErrors(const Stats& stats) {
  for (const auto& [what, count] : stats.errors) std::printf("    error %-60s %ld\n", what.c_str(), count);
}

bool Drive(const std::string& sock, std::vector<Conn>& conns, long total, Mix& mix, Stats* stats, Server* server,
           std::chrono::seconds stall) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  auto watch = [ep](Conn& c, size_t index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    return epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  };
  // Puts a new connection in the place of a failed one; false when the
  // server takes none.
  auto replace = [&](Conn& c, size_t index) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.in.clear();
    c.request = nullptr;
    c.fd = Connect(sock);
    return c.fd >= 0 && watch(c, index);
  };
  long started = 0;
  size_t in_flight = 0;
  // Sends the next request on `c`, if any is left; a failed send counts
  // against the request, and the next one goes on a new connection.
  std::function<void(Conn&, size_t)> send_next = [&](Conn& c, size_t index) {
    c.request = nullptr;
    if (started >= total) return;
    const Variant& v = mix.Next();
    ++started;
    c.sent = Clock::now();
    if (!SendAll(c.fd, v.bytes)) {
      stats->Error(v.kind, "send failed");
      if (!replace(c, index)) return stats->Error(v.kind, "reconnect failed");
      return send_next(c, index);
    }
    if (stats->operations && v.kind != kPing) ++(*stats->operations)[v.kind];
    c.request = &v;
    ++in_flight;
  };
  auto fail = [&](Conn& c, size_t index, const std::string& what) {
    const Kind kind = c.request->kind;
    stats->Error(kind, what);
    --in_flight;
    if (!replace(c, index)) return stats->Error(kind, "reconnect failed");
    send_next(c, index);
  };

  for (size_t i = 0; i < conns.size(); ++i)
    if (!watch(conns[i], i)) return false;
  for (size_t i = 0; i < conns.size(); ++i) send_next(conns[i], i);

  std::vector<epoll_event> events(256);
  char buf[65536];
  auto last_sample = Clock::now();
  bool ok = true;
  while (in_flight > 0) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::chrono::milliseconds(stall).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      for (Conn& c : conns)
        if (c.request) stats->Error(c.request->kind, fmt::format("no answer within {}s", stall.count()));
      ok = false;
      break;
    }
    for (int e = 0; e < n; ++e) {
      const size_t index = events[e].data.u64;
      Conn& c = conns[index];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (c.request) {
          fail(c, index, got == 0 ? "connection closed by the server" : "connection failed");
        } else {
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      if (!c.request) {
        stats->Error(kPing, "bytes with no request in flight");
        c.in.clear();
        continue;
      }
      support::HttpReply reply;
      const size_t length = support::ParseReply(c.in, &reply);
      if (length == 0) continue;
      if (length == support::kMalformed) {
        fail(c, index, "malformed reply");
        continue;
      }
      const Kind kind = c.request->kind;
      stats->latency_us[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
      if (const std::string fault = CheckReply(kind, reply); !fault.empty()) stats->Error(kind, fault);
      c.in.erase(0, length);
      if (!c.in.empty()) {
        stats->Error(kind, "bytes after the reply");
        c.in.clear();
      }
      --in_flight;
      send_next(c, index);
    }
    if (server && Clock::now() - last_sample > 100ms) {
      last_sample = Clock::now();
      const support::ProcessLevel l = support::SampleProcess(server->pid());
      stats->peak = {std::max(stats->peak.fds, l.fds), std::max(stats->peak.threads, l.threads),
                     std::max(stats->peak.rss_kib, l.rss_kib)};
    }
  }
  close(ep);
  return ok;
}

bool OpenAll(const std::string& sock, std::vector<Conn>& conns) {
  for (Conn& c : conns) {
    c.fd = Connect(sock);
    if (c.fd < 0) return false;
  }
  return true;
}

void CloseAll(std::vector<Conn>& conns) {
  for (Conn& c : conns) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
}

std::vector<std::string> Exchange(const std::string& sock, const Variant& v, std::chrono::seconds stall,
                                  std::array<long, kKinds>* operations) {
  std::vector<Conn> conn(1);
  Stats stats;
  stats.operations = operations;
  Mix only = Only(v);
  if (OpenAll(sock, conn)) {
    Drive(sock, conn, 1, only, &stats, nullptr, stall);
  } else {
    stats.Error(v.kind, "cannot connect");
  }
  CloseAll(conn);
  std::vector<std::string> faults;
  for (const auto& [what, count] : stats.errors) faults.push_back(what);
  return faults;
}

std::vector<std::string> StillAnswers(const std::string& sock, std::chrono::seconds stall,
                                      std::array<long, kKinds>* operations) {
  const std::vector<Variant> changes = ChangeVariants();
  std::vector<std::string> faults;
  for (const Variant* v : {&kPingRequest, &kStatusRequest, &changes[0], &changes[4], &changes[7]}) {
    const std::vector<std::string> more = Exchange(sock, *v, stall, operations);
    faults.insert(faults.end(), more.begin(), more.end());
  }
  return faults;
}

bool SendAndVanish(const std::string& sock, std::string_view bytes) {
  const int fd = Connect(sock);
  if (fd < 0) return false;
  const bool sent = SendAll(fd, bytes);
  close(fd);
  return sent;
}

}  // namespace soak
