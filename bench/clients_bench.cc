// What checking clients (`corvane server --allow-client`) costs a
// connection, beside GET /ping on a server that checks nothing (the
// anchor). Three servers, each on a simulated machine of its own, run side
// by side: one without requirements, one whose requirement is this
// program's own digest (it approves this program), and one whose
// requirement is the digest of no program (it refuses this program). Each
// request goes on a new connection (connect, send, read the whole reply,
// close), and the cases take turns, so that the noise of the machine falls
// on all of them alike:
//   - GET /ping without requirements (the anchor), and with one: the
//     difference is what taking the client's code at accept costs;
//   - POST /disable turned down before anything runs (guard without
//     restore_on_exit) without requirements, and POST /disable refused by
//     the check (403): the difference is the check, the digest of this
//     program's executable with it;
//   - POST /disable of Wi-Fi without requirements, and approved by the
//     check: both run the simulator, so only their difference tells, and
//     only as far as the simulator's noise lets it.
// Prints each case's median and p99 and its difference from the anchor
// and from its pair; it never judges the figures.
//
//   clients_bench [CONNECTIONS [CHANGES]]   (2000 and 200 by default; CI does not run it)
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "percentile.h"
#include "sim_machine.h"
#include "support/connect.h"
#include "support/executable_digest.h"
#include "support/http_reply.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) { bench::Die("clients_bench", what.c_str()); }

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Rounds before the measured ones, so that every server has its threads
// and caches warm.
constexpr int kWarmUpRounds = 50;

// A request and the reply it must have: a reply of another status means
// the servers do not behave as the figures assume, and ends the run.
struct Exchange {
  std::string request;
  int status;
};

Exchange Get(const std::string& route, int status) {
  return {"GET " + route + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", status};
}

Exchange Post(const std::string& route, const std::string& body, int status) {
  return {"POST " + route + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          status};
}

// One exchange on a connection of its own, from the connect until the
// connection is closed again after the whole reply; its time in µs.
double Once(const std::string& sock, const Exchange& exchange) {
  const auto t0 = Clock::now();
  const int fd = support::Connect(sock);
  if (fd < 0) Die("cannot connect to " + sock);
  if (write(fd, exchange.request.data(), exchange.request.size()) != static_cast<ssize_t>(exchange.request.size()))
    Die("cannot send");
  std::string in;
  support::HttpReply reply;
  for (char buf[4096];;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) Die("the server closed before its whole reply");
    in.append(buf, static_cast<std::size_t>(n));
    const std::size_t length = support::ParseReply(in, &reply);
    if (length == support::kMalformed) Die("a malformed reply");
    if (length > 0) break;
  }
  close(fd);
  const double took = Us(Clock::now() - t0);
  if (reply.status != exchange.status)
    Die(exchange.request.substr(0, exchange.request.find('\r')) + ": " + reply.status_line + " " + reply.body +
        " where " + std::to_string(exchange.status) + " was expected");
  return took;
}

// One line of the table: a request to one server, and its times.
struct Case {
  const char* name;
  const bench::ServerProcess* server;
  Exchange exchange;
  std::vector<double> took = {};
};

// `rounds` rounds of `cases`, each round every case once, each round
// starting at the next case; the first kWarmUpRounds are not kept.
template <std::size_t N>
void Rounds(std::array<Case*, N> cases, int rounds) {
  for (int round = -kWarmUpRounds; round < rounds; ++round)
    for (std::size_t k = 0; k < N; ++k) {
      Case& c = *cases[(static_cast<std::size_t>(round + kWarmUpRounds) + k) % N];
      const double took = Once(c.server->sock(), c.exchange);
      if (round >= 0) c.took.push_back(took);
    }
}

// The digest of this program's executable as the server takes a peer's,
// "sha256:HEX", with the time it took here in µs and its size.
struct OwnCode {
  std::string requirement;
  double us = 0;
  long bytes = 0;
};

OwnCode DigestOwnExecutable() {
  const auto t0 = Clock::now();
  OwnCode own;
  own.requirement = support::ExecutableDigest("/proc/self/exe");
  own.us = Us(Clock::now() - t0);
  if (own.requirement == "sha256:") Die("cannot read /proc/self/exe");
  std::error_code error;
  own.bytes = static_cast<long>(std::filesystem::file_size("/proc/self/exe", error));
  return own;
}

struct Spread {
  double median, p99;
};

Spread SpreadOf(Case& c) { return {bench::Percentile(c.took, 0.5), bench::Percentile(c.took, 0.99)}; }

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 200;
  if (connections <= 0 || changes <= 0) Die("usage: clients_bench [CONNECTIONS [CHANGES]]");

  // The digest, taken a few times: the first read may come from the disk,
  // the server's always from the page cache.
  OwnCode own = DigestOwnExecutable();
  std::vector<double> digest_us;
  for (int i = 0; i < 21; ++i) digest_us.push_back(DigestOwnExecutable().us);
  own.us = bench::Percentile(digest_us, 0.5);

  bench::SimMachine open_machine("clients_bench_open");
  bench::SimMachine approving_machine("clients_bench_approving");
  bench::SimMachine refusing_machine("clients_bench_refusing");
  const bench::ServerProcess open(open_machine);
  const bench::ServerProcess approving(approving_machine, {"--allow-client", own.requirement});
  const bench::ServerProcess refusing(refusing_machine, {"--allow-client", "sha256:" + std::string(64, '0')});

  // Turned down by the handler itself, after decoding the body and before
  // any change; the same body refused by the check never gets that far.
  const std::string turned_down = R"({"device":"Wi-Fi","guard":true})";
  const std::string wifi_off = R"({"device":"Wi-Fi"})";
  Case ping_open{"GET /ping, no requirements (anchor)", &open, Get("/ping", 200)};
  Case ping_checked{"GET /ping, code taken at accept", &approving, Get("/ping", 200)};
  Case post_open{"POST /disable turned down, no requirements", &open, Post("/disable", turned_down, 200)};
  Case post_refused{"POST /disable refused by the check (403)", &refusing, Post("/disable", turned_down, 403)};
  Case change_open{"POST /disable Wi-Fi, no requirements", &open, Post("/disable", wifi_off, 204)};
  Case change_approved{"POST /disable Wi-Fi, approved by the check", &approving, Post("/disable", wifi_off, 204)};

  // Nothing of the first rounds may run the simulator: the pings read
  // nothing, and both POSTs end before any change.
  const long open_before = open_machine.Invocations(), refusing_before = refusing_machine.Invocations();
  Rounds(std::array{&ping_open, &ping_checked, &post_open, &post_refused}, connections);
  const long ran_open = open_machine.Invocations() - open_before;
  const long ran_refusing = refusing_machine.Invocations() - refusing_before;
  if (ran_open != 0 || ran_refusing != 0) Die("a request that should have changed nothing ran the simulator");

  const long approving_before = approving_machine.Invocations();
  const long open_changes_before = open_machine.Invocations();
  Rounds(std::array{&change_open, &change_approved}, changes);
  const double per_change_open =
      static_cast<double>(open_machine.Invocations() - open_changes_before) / (changes + kWarmUpRounds);
  const double per_change_approved =
      static_cast<double>(approving_machine.Invocations() - approving_before) / (changes + kWarmUpRounds);

  std::printf("connections: %d a case, %d a change case (after %d unmeasured rounds each)\n", connections, changes,
              kWarmUpRounds);
  std::printf("this program's executable: %ld bytes, digested here in %.1f µs (median of 21)\n", own.bytes, own.us);
  std::printf("simulator runs: none for the pings and the turned-down and refused POSTs; "
              "%.1f per change without requirements, %.1f per approved change\n\n",
              per_change_open, per_change_approved);

  const Spread anchor = SpreadOf(ping_open);
  // Padded by hand: printf counts the bytes of µ and Δ, not the columns.
  std::printf("%-46s  median µs     p99 µs    Δ anchor  Δ its pair\n", "case");
  const auto line = [&](Case& c, Case* pair) {
    const Spread s = SpreadOf(c);
    std::printf("%-46s %10.1f %10.1f %+11.1f", c.name, s.median, s.p99, s.median - anchor.median);
    if (pair) std::printf(" %+11.1f", s.median - SpreadOf(*pair).median);
    std::printf("\n");
  };
  line(ping_open, nullptr);
  line(ping_checked, &ping_open);
  line(post_open, nullptr);
  line(post_refused, &post_open);
  line(change_open, nullptr);
  line(change_approved, &change_open);
  std::printf("\nΔ: the difference of the medians; a case's pair is the line above it, the same request to the "
              "server without requirements.\n");
  return 0;
}
