// GET /events with many subscribers, against a simulated machine of three
// services: 100 subscribers that read, and then, beside them, one that
// never reads. For each of CHANGES changes of another program (one
// simulator invocation), the time from its start until every reading
// subscriber has the change's event: the median with the 100 alone (the
// anchor), then with the one that never reads; and the server's memory
// before, between and after.
//
//   events_bench [CHANGES]     (20 by default; CI does not run it)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "percentile.h"
#include "sim_machine.h"
#include "support/connect.h"
#include "support/event_stream.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using support::EventStreamReader;

[[noreturn]] void Die(const char* what) { bench::Die("events_bench", what); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits until every reader has an event whose data holds `needle`.
void AllSee(std::vector<std::unique_ptr<EventStreamReader>>& readers, const std::string& needle) {
  std::vector<bool> seen(readers.size(), false);
  std::size_t left = readers.size();
  const auto end = Clock::now() + 60s;
  while (left > 0) {
    if (Clock::now() > end) Die("a subscriber had no event within a minute");
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (seen[i]) continue;
      fds.push_back({readers[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (poll(fds.data(), fds.size(), 1000) < 0) Die("poll failed");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      EventStreamReader& reader = *readers[which[k]];
      if (!reader.ReadSome(0ms)) Die("a subscriber's stream ended");
      while (std::optional<support::StreamEvent> event = reader.Next(0ms)) {
        if (event->data.find(needle) != std::string::npos) {
          seen[which[k]] = true;
          --left;
          break;
        }
      }
    }
  }
}

// Median time from a change's start until every reader has its event.
double Round(const bench::SimMachine& machine, std::vector<std::unique_ptr<EventStreamReader>>& readers,
             int changes, int first_port) {
  std::vector<double> took;
  for (int i = 0; i < changes; ++i) {
    const std::string port = std::to_string(first_port + i);
    const auto t0 = Clock::now();
    machine.Sim({"-setwebproxy", "Wi-Fi", "other.example", port});
    AllSee(readers, "\"port\":" + port + ",");
    took.push_back(Ms(Clock::now() - t0));
  }
  return bench::Percentile(took, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 20;
  if (changes <= 0) Die("usage: events_bench [CHANGES]");
  bench::SimMachine machine("events_bench");
  bench::ServerProcess server(machine);

  std::vector<std::unique_ptr<EventStreamReader>> readers;
  for (int i = 0; i < 100; ++i) {
    readers.push_back(std::make_unique<EventStreamReader>(server.sock()));
    if (readers.back()->fd() < 0) Die("cannot connect");
  }
  for (auto& reader : readers)
    if (!reader->Next(60s)) Die("a subscriber had no first event");
  const long rss_start = support::SampleProcess(server.pid()).rss_kib;
  const double alone = Round(machine, readers, changes, 10000);
  const long rss_alone = support::SampleProcess(server.pid()).rss_kib;

  // One that asks, then never reads, with as small a buffer as it can have.
  const int stalled = support::Connect(server.sock());
  if (stalled < 0) Die("cannot connect");
  int small = 1;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  if (write(stalled, request.data(), request.size()) != static_cast<ssize_t>(request.size())) Die("cannot send");
  const double beside = Round(machine, readers, changes, 20000);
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

  std::printf("subscribers: 100 reading; changes: %d a round\n", changes);
  std::printf("change to every subscriber's event, alone:           %8.1f ms median\n", alone);
  std::printf("the same beside one that never reads:                %8.1f ms median (%.2f of the anchor)\n", beside,
              beside / alone);
  std::printf("server memory: %ld KiB with the subscribers, %ld KiB after a round, %ld KiB after the round beside "
              "the one that never reads\n",
              rss_start, rss_alone, rss_beside);
  std::printf("the one that never read: %zu bytes waiting in its socket, %s\n", bytes,
              closed ? "closed by the server" : "still open");
}
