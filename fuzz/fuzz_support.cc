#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"

namespace corvane::fuzz {
namespace {

// The simulator's state folder, removed when the run ends normally.
std::string& StateFolder() {
  static std::string* folder = new std::string;
  return *folder;
}

void RemoveStateFolder() {
  std::error_code ec;
  std::filesystem::remove_all(StateFolder(), ec);
}

}  // namespace

void CheckFailed(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %s\n", file, line, condition, Quote(detail).c_str());
  std::abort();
}

std::vector<std::string_view> SplitFields(std::string_view input, char separator) {
  std::vector<std::string_view> fields;
  if (input.empty()) return fields;
  for (;;) {
    const size_t end = input.find(separator);
    fields.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return fields;
    input.remove_prefix(end + 1);
  }
}

void UseSimulator() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path sim_dir = self.parent_path().parent_path() / "sim";
  if (ec || !fs::exists(sim_dir / "networksetup")) {
    std::fprintf(stderr, "fuzz: the networksetup simulator is not at %s; build the target `networksetup` first\n",
                 (sim_dir / "networksetup").c_str());
    std::exit(1);
  }
  const char* path = std::getenv("PATH");
  const std::string search = sim_dir.string() + (path && *path ? ":" + std::string(path) : "");
  setenv("PATH", search.c_str(), 1);

  std::string state = (fs::temp_directory_path(ec) / "corvane-fuzz-XXXXXX").string();
  if (ec || mkdtemp(state.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::exit(1);
  }
  setenv("NETWORKSETUP_SIM_DIR", state.c_str(), 1);
  StateFolder() = state;
  std::atexit(RemoveStateFolder);
  // The simulated machine: one service on the loopback interface, which is
  // always up, running and addressed, and a disabled one without a device.
  // Every change runs the tool once per option and service, so one service
  // keeps an engine request quick.
  setenv("NETWORKSETUP_SIM_SERVICES", "Wi-Fi=lo;*Bluetooth PAN=", 1);
  // The simulator is a stand-in, not what is fuzzed: its leak check at exit
  // would take most of each invocation's time.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string child_asan = (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
  setenv("ASAN_OPTIONS", child_asan.c_str(), 1);
  unsetenv("NETWORKSETUP_SIM_LOG");
  unsetenv("NETWORKSETUP_SIM_DELAY_MS");
  unsetenv("NETWORKSETUP_SIM_SLOW");
  unsetenv("NETWORKSETUP_SIM_FAIL");
}

}  // namespace corvane::fuzz
