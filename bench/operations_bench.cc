// Wall time of whole operations against a simulated machine whose every
// networksetup run takes 200 ms, compared with what the design allows:
// `disable` and `proxy` (both values given) on 8 services cost one listing
// plus one round of concurrent invocations (400 ms); `status` six runs in a
// row (1200 ms).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/spawn.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/corvane-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string services;
  for (int i = 1; i <= 8; ++i) services += "Service " + std::to_string(i) + "=lo;";
  setenv("NETWORKSETUP_SIM_DIR", dir, 1);
  setenv("NETWORKSETUP_SIM_SERVICES", services.c_str(), 1);
  setenv("PATH", (std::string(SIM_BIN_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("NETWORKSETUP_SIM_DELAY_MS", "200", 1);

  const struct {
    const char* name;
    std::vector<std::string> args;
    double limit;
  } cases[] = {
      {"disable, 8 services", {CORVANE_BIN, "disable"}, 0.400},
      {"proxy, 8 services", {CORVANE_BIN, "proxy", "-s", "127.0.0.1:7890", "-b", "localhost,*.local"}, 0.400},
      {"status", {CORVANE_BIN, "status"}, 1.200},
  };
  std::printf("simulated latency 200 ms, best of %d runs\n", runs);
  for (const auto& c : cases) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, support::RunQuietly(c.args));
    std::printf("%-22s wall %7.1f ms  limit %6.0f ms  ratio %.3f (target <= 1.05)\n", c.name, best * 1e3,
                c.limit * 1e3, best / c.limit);
  }
  std::filesystem::remove_all(dir);
}
