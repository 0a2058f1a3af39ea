// Driving requests over many connections and checking every reply.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "soak/requests.h"
#include "soak/server.h"
#include "support/connect.h"
#include "support/proc.h"

namespace soak {

// A blocking connection to the server, a refused one tried again; -1 when
// that fails.
using support::Connect;

// Sends all of `data`; false when the connection fails.
bool SendAll(int fd, std::string_view data);

struct Stats {
  std::array<std::vector<double>, kKinds> latency_us;
  std::map<std::string, long> errors;  // "kind: what" -> count
  // Engine operations the server was asked to run (all but ping), for the
  // log check.
  std::array<long, kKinds>* operations = nullptr;
  support::ProcessLevel peak;  // the most the server held while requests ran

  void Error(Kind kind, const std::string& what) { ++errors[fmt::format("{}: {}", kKindNames[kind], what)]; }
  long ErrorCount() const {
    long n = 0;
    for (const auto& [what, count] : errors) n += count;
    return n;
  }
  long Answered() const {
    long n = 0;
    for (const auto& l : latency_us) n += static_cast<long>(l.size());
    return n;
  }
};

// The latency percentiles by kind, and the errors with their counts.
void PrintLatencies(Stats& stats);
void PrintErrors(const Stats& stats);

struct Conn {
  int fd = -1;
  std::string in;
  const Variant* request = nullptr;  // in flight, or null
  Clock::time_point sent;
};

// Sends `total` requests from `mix` over `conns`, one in flight on each,
// checking every reply. A connection that fails is counted, and replaced
// by a new one. With `server`, samples what it holds every tenth of a
// second into stats->peak. False when the server stops answering for
// `stall` or the client itself fails.
bool Drive(const std::string& sock, std::vector<Conn>& conns, long total, Mix& mix, Stats* stats, Server* server,
           std::chrono::seconds stall);

// Opens a connection for each of `conns` (false when one fails), or closes them.
bool OpenAll(const std::string& sock, std::vector<Conn>& conns);
void CloseAll(std::vector<Conn>& conns);

// Sends `v` on a new connection and checks the reply, which must come
// within `stall`; returns the faults, none when it was right.
std::vector<std::string> Exchange(const std::string& sock, const Variant& v, std::chrono::seconds stall,
                                  std::array<long, kKinds>* operations = nullptr);

// A ping, a status and a few changes, each on a new connection of its own.
std::vector<std::string> StillAnswers(const std::string& sock, std::chrono::seconds stall,
                                      std::array<long, kKinds>* operations);

// Connects, sends `bytes`, and closes without reading. False when it
// cannot connect or send.
bool SendAndVanish(const std::string& sock, std::string_view bytes);

}  // namespace soak
