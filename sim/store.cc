#include "store.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace sim {

namespace {

// Closes the descriptor when it goes out of scope; closing the lock file
// also releases the lock.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

std::string StateDir() {
  const char* dir = std::getenv("NETWORKSETUP_SIM_DIR");
  if (dir && *dir) return dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/networksetup-sim-{}", base, getuid());
}

// Reads the whole file; nullopt when it does not exist.
std::expected<std::optional<std::string>, std::string> ReadState(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(SysError("cannot open", path));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("cannot read", path));
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes a temporary file beside the state and renames it over the state,
// so a reader sees either the old state or the new one, never a part.
std::expected<void, std::string> SaveState(const std::string& path, const Machine& machine) {
  std::string tmp = fmt::format("{}.tmp.{}", path, getpid());
  std::string text = Serialize(machine);
  {
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(SysError("cannot create", tmp));
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string error = SysError("cannot write", tmp);
        unlink(tmp.c_str());
        return std::unexpected(error);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string error = SysError("cannot rename to", path);
    unlink(tmp.c_str());
    return std::unexpected(error);
  }
  return {};
}

bool Lock(int fd, int operation) {
  while (flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The first interface that is up, running and has an IPv4 or IPv6 address,
// preferring one that is not the loopback, so that a search for active
// services finds Wi-Fi on any host.
std::string ActiveInterface() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "en0";
  std::string found, loopback;
  for (ifaddrs* ifa = list; ifa && found.empty(); ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    int family = ifa->ifa_addr->sa_family;
    unsigned flags = ifa->ifa_flags;
    if ((family != AF_INET && family != AF_INET6) || !(flags & IFF_UP) || !(flags & IFF_RUNNING))
      continue;
    if (!(flags & IFF_LOOPBACK))
      found = ifa->ifa_name;
    else if (loopback.empty())
      loopback = ifa->ifa_name;
  }
  freeifaddrs(list);
  if (!found.empty()) return found;
  return loopback.empty() ? "en0" : loopback;
}

}  // namespace

Machine InitialMachine() {
  if (const char* list = std::getenv("NETWORKSETUP_SIM_SERVICES"))
    return Machine{ParseServiceList(list)};
  Machine machine;
  // The other two devices are names no Mac (and no usual Linux machine) has,
  // so that only Wi-Fi is ever on an active interface.
  machine.services = {Service{.name = "Wi-Fi", .device = ActiveInterface()},
                      Service{.name = "USB 10/100/1000 LAN", .device = "sim-en7"},
                      Service{.name = "Thunderbolt Bridge", .device = "sim-bridge0"}};
  return machine;
}

std::expected<void, std::string> WithMachine(Access access,
                                             const std::function<bool(Machine&)>& act) {
  std::string dir = StateDir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir, ec.message()));

  std::string lock_path = dir + "/lock";
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.get() < 0) return std::unexpected(SysError("cannot open", lock_path));
  bool exclusive = access == Access::kWrite;
  if (!Lock(lock.get(), exclusive ? LOCK_EX : LOCK_SH))
    return std::unexpected(SysError("cannot lock", lock_path));

  std::string state_path = dir + "/state";
  auto text = ReadState(state_path);
  if (text && !*text && !exclusive) {
    // Only the first invocation creates the state; it needs the exclusive
    // lock for that, and another one may have won the race meanwhile.
    exclusive = true;
    if (!Lock(lock.get(), LOCK_EX)) return std::unexpected(SysError("cannot lock", lock_path));
    text = ReadState(state_path);
  }
  if (!text) return std::unexpected(text.error());

  Machine machine;
  if (*text) {
    auto parsed = Parse(**text);
    if (!parsed) return std::unexpected(fmt::format("{}: {}", state_path, parsed.error()));
    machine = std::move(*parsed);
  } else {
    machine = InitialMachine();
    if (auto saved = SaveState(state_path, machine); !saved) return saved;
  }

  bool changed = act(machine);
  if (access == Access::kWrite && changed) return SaveState(state_path, machine);
  return {};
}

}  // namespace sim
