// What a guard costs and how soon it answers, against a simulated machine of
// three services with a guarded hold (this program's) on every service:
//   - idle: the server's CPU time, its children's included, and the
//     networksetup invocations over SECONDS in which nothing changes. The
//     safety check is put off for it (--check-interval 3600); what one
//     check costs is printed beside it, from a server that checks every
//     second;
//   - put: from the end of another program's change (one simulator
//     invocation) to the end of the guard's put back, both as the
//     simulator logs them, median of 20, beside that invocation's own time
//     as its caller sees it. Each round changes another service or kind,
//     as a guard yields a field after three puts in a minute.
//
//   guard_bench [SECONDS]     (60 by default; CI does not run it)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "percentile.h"
#include "sim_machine.h"
#include "support/connect.h"
#include "support/proc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void Die(const char* what) { bench::Die("guard_bench", what); }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Holds a guarded proxy on every service for as long as this program runs
// (the hold's client is this process); the connection stays open.
int HoldEverything(const bench::ServerProcess& server) {
  bool held = false;
  const int fd = server.Post("/proxy", R"({"server":"10.0.0.1:1","restore_on_exit":true,"guard":true})", "204", &held);
  if (!held) Die("the hold failed");
  return fd;
}

// Waits until the simulator has not been run for `quiet`.
void WaitQuiet(const bench::SimMachine& machine, std::chrono::milliseconds quiet = 500ms) {
  long seen = machine.Invocations();
  for (auto still = Clock::now();;) {
    std::this_thread::sleep_for(50ms);
    const long now = machine.Invocations();
    if (now != seen) {
      seen = now;
      still = Clock::now();
    } else if (Clock::now() - still >= quiet) {
      return;
    }
  }
}

struct Idle {
  double cpu_ms;
  long invocations;
};

// The server's cost over `span` with the hold in place and nothing changing.
Idle MeasureIdle(const std::vector<std::string>& options, std::chrono::seconds span) {
  bench::SimMachine machine("guard_bench");
  bench::ServerProcess server(machine, options);
  const int hold = HoldEverything(server);
  WaitQuiet(machine);
  const double cpu = support::CpuSeconds(server.pid());
  const long invocations = machine.Invocations();
  std::this_thread::sleep_for(span);
  const Idle idle{(support::CpuSeconds(server.pid()) - cpu) * 1e3, machine.Invocations() - invocations};
  close(hold);
  return idle;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) Die("usage: guard_bench [SECONDS]");

  const Idle idle = MeasureIdle({"--check-interval", "3600"}, std::chrono::seconds(seconds));
  const Idle checking = MeasureIdle({"--check-interval", "1"}, 5s);

  bench::SimMachine machine("guard_bench");
  bench::ServerProcess server(machine);
  const int hold = HoldEverything(server);
  const char* const services[] = {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"};
  const char* const setters[] = {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"};
  std::vector<double> put, tool;
  for (int i = 0; i < 20; ++i) {
    const std::string service = services[i % 3], setter = setters[(i / 3) % 3];
    WaitQuiet(machine);
    const std::size_t before = machine.LogLines().size();
    const auto t0 = Clock::now();
    machine.Sim({setter, service, "other.example", std::to_string(3000 + i)});
    tool.push_back(Ms(Clock::now() - t0));
    // The other program's invocation is the next line of the log; the put
    // is the first later one that sets the held address there again.
    long long changed = -1, landed = -1;
    for (const auto end = Clock::now() + 60s; landed < 0; std::this_thread::sleep_for(1ms)) {
      if (Clock::now() > end) Die("no put within a minute");
      const std::vector<std::string> lines = machine.LogLines();
      for (std::size_t k = before; k < lines.size() && landed < 0; ++k) {
        const nlohmann::json line = nlohmann::json::parse(lines[k], nullptr, false);
        if (line.is_discarded()) continue;
        const nlohmann::json& args = line["args"];
        if (!args.is_array() || args.size() < 3) continue;
        if (changed < 0 && args[2] == "other.example") changed = line["end"].get<long long>();
        if (changed >= 0 && args[0] == setter && args[1] == service && args[2] == "10.0.0.1")
          landed = line["end"].get<long long>();
      }
    }
    put.push_back(static_cast<double>(landed - changed) / 1e6);
  }
  close(hold);

  std::printf("services: 3, every one held with a guard; CPU time is counted in the kernel's %ld ms ticks\n",
              1000 / sysconf(_SC_CLK_TCK));
  std::printf("idle for %d s:                %8.1f ms CPU, %ld invocations (the safety check put off)\n", seconds,
              idle.cpu_ms, idle.invocations);
  std::printf("one safety check:             %8.1f invocations (%.1f ms CPU), every 60 s by default\n",
              static_cast<double>(checking.invocations) / 5.0, checking.cpu_ms / 5.0);
  std::printf("another program's change to the put back: %8.1f ms median of 20\n", bench::Percentile(put, 0.5));
  std::printf("the change's own invocation:                %8.1f ms median of 20\n", bench::Percentile(tool, 0.5));
}
