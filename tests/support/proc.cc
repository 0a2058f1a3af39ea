#include "support/proc.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace support {
namespace {

long CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

}  // namespace

long CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

ProcessLevel SampleProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessLevel level{CountEntries(proc + "/fd"), CountEntries(proc + "/task"), -1};
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) level.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  return level;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  // After "pid (comm) ": state, ppid, ... utime is the 14th field in all.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  if (!(fields >> utime >> stime >> cutime >> cstime)) return -1;
  return static_cast<double>(utime + stime + cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* d = opendir("/proc");
  if (d == nullptr) return children;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long candidate = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || candidate <= 0) continue;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    if (std::strtol(line.c_str() + close + 4, nullptr, 10) == pid) children.push_back(static_cast<pid_t>(candidate));
  }
  closedir(d);
  return children;
}

}  // namespace support
