// GET /events with many subscribers, against a simulated machine of three
// services: 100 subscribers that read, and then, beside them, one that
// never reads. Beside the simulator's own invocation (the anchor):
//   - for each of CHANGES changes of another program (one simulator
//     invocation), the time from its start until every reading subscriber
//     has the change's event, median and p99, with the 100 alone and then
//     beside the one that never reads;
//   - MIXED changes, a third each by the helper, by hand and by hand on a
//     field held with a guard (so that the guard puts back three times,
//     yields at the fourth, and the hold ends and another begins), then the
//     last hold's end: whether the settings each subscriber rebuilt from
//     its events equal GET /services, and the faults found in the streams
//     (a value no event showed, a put before its change, ids out of
//     order);
//   - the server's memory before, between and after.
//
//   events_bench [CHANGES [MIXED]]     (20 and 60 by default; CI does not run it)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "percentile.h"
#include "sim_machine.h"
#include "support/connect.h"
#include "support/event_follower.h"
#include "support/event_stream.h"
#include "support/http_reply.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using support::EventStreamReader;

[[noreturn]] void Die(const char* what) { bench::Die("events_bench", what); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A subscriber: its stream, and what it knows from it.
struct Subscriber {
  std::unique_ptr<EventStreamReader> reader;
  support::EventFollower knows;
};
using Subscribers = std::vector<Subscriber>;

// Takes in every event that has come to `s`; false when its stream ended.
// Stops after the first event whose data holds `needle`, when given, and
// says so in `*saw`.
bool TakeIn(Subscriber& s, const std::string& needle = "", bool* saw = nullptr) {
  if (!s.reader->ReadSome(0ms)) return false;
  while (std::optional<support::StreamEvent> event = s.reader->Next(0ms)) {
    s.knows.TakeIn(*event);
    if (saw && !needle.empty() && event->data.find(needle) != std::string::npos) {
      *saw = true;
      return true;
    }
  }
  return true;
}

// Waits until every subscriber has an event whose data holds `needle`.
void AllSee(Subscribers& subscribers, const std::string& needle) {
  std::vector<bool> seen(subscribers.size(), false);
  std::size_t left = subscribers.size();
  const auto end = Clock::now() + 60s;
  while (left > 0) {
    if (Clock::now() > end) Die(("a subscriber had no event with " + needle + " within a minute").c_str());
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
      if (seen[i]) continue;
      fds.push_back({subscribers[i].reader->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) Die("poll failed");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      bool saw = false;
      if (!TakeIn(subscribers[which[k]], needle, &saw)) Die("a subscriber's stream ended");
      if (saw) {
        seen[which[k]] = true;
        --left;
      }
    }
  }
}

struct Spread {
  double median, p99;
};

// The time from a change's start until every subscriber has its event.
Spread Round(const bench::SimMachine& machine, Subscribers& subscribers, int changes, int first_port) {
  std::vector<double> took;
  for (int i = 0; i < changes; ++i) {
    const std::string port = std::to_string(first_port + i);
    const auto t0 = Clock::now();
    machine.Sim({"-setwebproxy", "Wi-Fi", "other.example", port});
    AllSee(subscribers, "\"port\":" + port + ",");
    took.push_back(Ms(Clock::now() - t0));
  }
  return {bench::Percentile(took, 0.5), bench::Percentile(took, 0.99)};
}

// The simulator's own invocation: the median of `n` runs.
double SimulatorInvocation(const bench::SimMachine& machine, int n) {
  std::vector<double> took;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    machine.Sim({"-getwebproxy", "Wi-Fi"});
    took.push_back(Ms(Clock::now() - t0));
  }
  return bench::Percentile(took, 0.5);
}

// GET /services, as EventFollower::Listing writes it.
nlohmann::json Services(const std::string& sock) {
  const int fd = support::Connect(sock);
  if (fd < 0) Die("cannot connect");
  const std::string request = "GET /services HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("cannot send");
  std::string reply;
  for (char buf[65536];;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return support::EventFollower::ListingOf(support::FirstReply(reply).body);
}

struct Mixed {
  int agreeing = 0;  // subscribers whose rebuilt settings equal GET /services
  std::size_t faults = 0;
  std::string first_fault;
  std::map<std::string, int> told;  // events of each type the first subscriber had
};

// `changes` changes, a third each by the helper, by hand, and by hand on
// Wi-Fi's web proxy, which this program holds with a guard; then the
// hold's end, and the streams checked.
Mixed MixedRound(const bench::SimMachine& machine, const bench::ServerProcess& server, Subscribers& subscribers,
                 int changes) {
  // A hold's client: a process of its own, which holds until it is killed.
  const auto start_holder = [&] {
    const pid_t holder = fork();
    if (holder < 0) Die("cannot fork");
    if (holder == 0) {
      bool held = false;
      server.Post("/proxy", R"({"server":"10.0.0.1:1","device":"Wi-Fi","restore_on_exit":true,"guard":true})", "204",
                  &held);
      if (!held) _exit(1);
      for (;;) pause();
    }
    return holder;
  };
  const auto end_holder = [&](pid_t holder) {
    kill(holder, SIGKILL);
    support::WaitFor(holder);
    AllSee(subscribers, R"("type":"hold_ended")");
  };
  pid_t holder = start_holder();
  AllSee(subscribers, R"("by":"helper")");
  for (int i = 0, against_guard = 0; i < changes; ++i) {
    const std::string port = std::to_string(30000 + i);
    switch (i % 3) {
      case 0: {
        bool done = false;
        close(server.Post("/proxy", R"({"server":"10.0.0.2:)" + port + R"(","device":"USB 10/100/1000 LAN"})", "204",
                          &done));
        if (!done) Die("a change of the helper's failed");
        break;
      }
      case 1:
        machine.Sim({"-setsocksfirewallproxy", "Thunderbolt Bridge", "other.example", port});
        break;
      default:
        // Three puts, then a conflict (the guard yields), then a new hold.
        if (against_guard++ % 4 == 0 && against_guard > 1) {
          end_holder(holder);
          holder = start_holder();
          AllSee(subscribers, R"("by":"helper")");
        }
        machine.Sim({"-setwebproxy", "Wi-Fi", "other.example", port});
        break;
    }
    AllSee(subscribers, "\"port\":" + port + ",");
  }
  end_holder(holder);

  // Every stream, until what each subscriber rebuilt agrees with the
  // helper, or a minute has passed.
  const nlohmann::json now = Services(server.sock());
  Mixed mixed;
  const auto end = Clock::now() + 60s;
  for (Subscriber& s : subscribers) {
    while (s.knows.Listing() != now && Clock::now() < end) {
      pollfd p{s.reader->fd(), POLLIN, 0};
      poll(&p, 1, 100);
      TakeIn(s);
    }
    if (s.knows.Listing() == now) ++mixed.agreeing;
    if (mixed.faults == 0 && !s.knows.faults().empty()) mixed.first_fault = s.knows.faults().front();
    mixed.faults += s.knows.faults().size();
  }
  for (const auto& [id, data] : subscribers.front().knows.told()) ++mixed.told[data["type"].get<std::string>()];
  return mixed;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int mixed_changes = argc > 2 ? std::atoi(argv[2]) : 60;
  if (changes <= 0 || mixed_changes <= 0) Die("usage: events_bench [CHANGES [MIXED]]");
  bench::SimMachine machine("events_bench");
  bench::ServerProcess server(machine);
  const double invocation = SimulatorInvocation(machine, 50);

  const long rss_before = support::SampleProcess(server.pid()).rss_kib;
  Subscribers subscribers(100);
  for (Subscriber& s : subscribers) {
    s.reader = std::make_unique<EventStreamReader>(server.sock());
    if (s.reader->fd() < 0) Die("cannot connect");
  }
  for (Subscriber& s : subscribers) {
    std::optional<support::StreamEvent> first = s.reader->Next(60s);
    if (!first) Die("a subscriber had no first event");
    s.knows.TakeIn(*first);
  }
  const long rss_start = support::SampleProcess(server.pid()).rss_kib;
  const Spread alone = Round(machine, subscribers, changes, 10000);
  const long rss_alone = support::SampleProcess(server.pid()).rss_kib;

  // One that asks, then never reads, with as small a buffer as it can have.
  const int stalled = support::Connect(server.sock());
  if (stalled < 0) Die("cannot connect");
  int small = 1;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  if (write(stalled, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("cannot send");
  const Spread beside = Round(machine, subscribers, changes, 20000);
  const long rss_beside = support::SampleProcess(server.pid()).rss_kib;
  // What reached the one that never read, and whether the server has let
  // it go.
  std::size_t bytes = 0;
  bool closed = false;
  for (char buf[65536];;) {
    const ssize_t n = recv(stalled, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      closed = n == 0;
      break;
    }
    bytes += static_cast<std::size_t>(n);
  }
  close(stalled);

  const auto mixed_start = Clock::now();
  const Mixed mixed = MixedRound(machine, server, subscribers, mixed_changes);
  const double mixed_s = std::chrono::duration<double>(Clock::now() - mixed_start).count();
  const long rss_mixed = support::SampleProcess(server.pid()).rss_kib;

  std::printf("subscribers: 100 reading; changes: %d a round\n", changes);
  std::printf("the simulator's own invocation (anchor):             %8.1f ms median\n", invocation);
  std::printf("change to every subscriber's event, alone:           %8.1f ms median, %8.1f ms p99 (%.0f and %.0f "
              "invocations)\n",
              alone.median, alone.p99, alone.median / invocation, alone.p99 / invocation);
  std::printf("the same beside one that never reads:                %8.1f ms median, %8.1f ms p99 (%.2f of alone)\n",
              beside.median, beside.p99, beside.median / alone.median);
  std::printf("the one that never read: %zu bytes waiting in its socket, %s\n", bytes,
              closed ? "closed by the server" : "still open");
  std::printf("mixed: %d changes (by the helper, by hand, by hand against the guard) and the hold's end in %.1f s\n",
              mixed_changes, mixed_s);
  std::printf("  subscribers whose rebuilt settings equal GET /services: %d of %zu\n", mixed.agreeing,
              subscribers.size());
  std::printf("  faults in the streams: %zu%s%s\n", mixed.faults, mixed.faults ? "; the first: " : "",
              mixed.first_fault.c_str());
  std::printf("  events a subscriber had:");
  for (const auto& [type, n] : mixed.told) std::printf(" %s %d", type.c_str(), n);
  std::printf("\n");
  std::printf("server memory: %ld KiB before the subscribers, %ld KiB with them, %ld KiB after a round, %ld KiB after "
              "the round beside the one that never reads, %ld KiB after the mixed changes\n",
              rss_before, rss_start, rss_alone, rss_beside, rss_mixed);
  return mixed.faults == 0 && mixed.agreeing == static_cast<int>(subscribers.size()) ? 0 : 1;
}
