// What a large ledger costs, end to end: `corvane server` on a simulated
// machine whose invocations take no time, beside the spawn floor (one
// simulator invocation, the least any change costs):
//
// - the set-up time of N holds (each its own client process, one after
//   another, all on one service);
// - the bytes each held change writes to the ledger's file with N holds
//   alive;
// - the start time of the helper with N holds in its ledger;
// - the give-back time once all N holders end at once, until the ledger's
//   file is gone and the service is as before.
//
//   ledger_bench [N]    (default 1000)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "percentile.h"
#include "sim_machine.h"
#include "support/connect.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A holding client: a child process that sends one held change and stays
// until it is killed. Returns its pid once the reply has come (204), or -1.
pid_t Hold(const std::string& sock, int i) {
  int report[2];
  if (pipe(report) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(report[0]);
    char status = 'x';
    const int fd = support::Connect(sock, 10s);
    if (fd >= 0) {
      char body[160];
      const int body_len = std::snprintf(body, sizeof body,
                                         R"({"server":"10.%d.%d.1:%d","device":"Wi-Fi","restore_on_exit":true})",
                                         i / 250, i % 250, 1000 + i % 60000);
      char request[400];
      const int len = std::snprintf(request, sizeof request,
                                    "POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s", body_len, body);
      char reply[512];
      if (write(fd, request, static_cast<size_t>(len)) == len) {
        const ssize_t n = read(fd, reply, sizeof reply - 1);
        if (n > 12 && std::string(reply, 12) == "HTTP/1.1 204") status = 'y';
      }
    }
    (void)!write(report[1], &status, 1);
    for (;;) pause();
  }
  close(report[1]);
  char status = 0;
  const bool ok = read(report[0], &status, 1) == 1 && status == 'y';
  close(report[0]);
  if (ok) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int holds = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (holds < 1) bench::Die("ledger_bench", "usage: ledger_bench [HOLDS]");
  bench::SimMachine machine("ledger_bench");
  const std::string kept = machine.dir + "/kept/kept.json";
  // The spawn floor: one simulator invocation, started and waited for.
  std::vector<double> floor;
  for (int i = 0; i < 50; ++i) {
    const auto begin = Clock::now();
    machine.Sim({"-getwebproxy", "Wi-Fi"});
    floor.push_back(Ms(Clock::now() - begin));
  }
  std::printf("spawn floor: one simulator invocation %.2f ms (median of 50)\n", bench::Percentile(floor, 0.5));

  std::optional<bench::ServerProcess> server(std::in_place, machine);
  std::vector<pid_t> holders;
  std::vector<double> written;
  const auto setup = Clock::now();
  for (int i = 0; i < holds; ++i) {
    const long long before = FileSize(kept);
    const pid_t pid = Hold(server->sock(), i);
    if (pid < 0) bench::Die("ledger_bench", "a held change failed");
    holders.push_back(pid);
    const long long after = FileSize(kept);
    // The change's own entry; a file written anew now and then is left out.
    if (i >= holds - 100 && before > 0 && after > before) written.push_back(static_cast<double>(after - before));
  }
  const double setup_ms = Ms(Clock::now() - setup);
  std::printf("set-up of %d holds: %.0f ms (%.1f ms a hold)\n", holds, setup_ms, setup_ms / holds);
  std::printf("bytes written per held change with ~%d holds alive: %.0f (median of the last %zu); file %lld bytes\n",
              holds, bench::Percentile(written, 0.5), written.size(), FileSize(kept));

  // The helper killed and started again with every hold in its ledger.
  kill(server->pid(), SIGKILL);
  server.reset();
  const auto start = Clock::now();
  server.emplace(machine);
  std::printf("start with %d holds in the ledger, until it listens: %.0f ms\n", holds, Ms(Clock::now() - start));

  const auto give_back = Clock::now();
  for (pid_t pid : holders) kill(pid, SIGKILL);
  for (pid_t pid : holders) waitpid(pid, nullptr, 0);
  const auto killed = Clock::now();
  while (FileSize(kept) >= 0) {
    if (Clock::now() - give_back > 300s) bench::Die("ledger_bench", "the holds were not given back within 5 minutes");
    usleep(2000);
  }
  std::printf("give-back of %d holders ending at once: %.0f ms from the first kill (%.0f ms to kill them all)\n",
              holds, Ms(Clock::now() - give_back), Ms(killed - give_back));
  return 0;
}
