// Load and soak test of `corvane server` on a simulated machine.
//
//   soak [--requests N] [--connections N] [--idle N] [--vanish N] [more; see --help]
//
// Starts a fresh simulated machine (a state folder and the networksetup
// simulator first on PATH) and `corvane server` on a socket in a temporary
// folder, then runs these phases against it, each judged PASS or FAIL:
//
//   start   a warm-up of every kind of request; the server's descriptors,
//           threads and resident memory afterwards are the start level.
//   load    N requests over keep-alive connections, mostly GET /ping, some
//           GET /status and changes (POST /proxy, /pac, /disable, with and
//           without a device); every reply is checked. Zero errors pass.
//   settle  descriptors and threads back to the start level exactly, and
//           resident memory within a tolerance of it.
//   idle    many idle connections held open while a new connection still
//           gets its answers; then closed, and the server back to start.
//   vanish  clients that leave mid-request, mid-body, and right after a full
//           request that blocks (the simulator slowed for it); afterwards
//           the server is back to start and still answers.
//   log     the server's standard error holds one entry per engine
//           operation asked for, and nothing else.
//
// Exits 0 only when every phase passes. Linux only: it reads /proc and
// drives its connections through epoll.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/platform.h"
#include "percentile.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Options

struct Options {
  long requests = 100000;
  long connections = 64;
  long idle = 1000;
  long vanish = 300;           // clients of each vanishing kind
  long wave = 32;              // vanishing blocking requests in flight at once
  double status_percent = 2;   // share of GET /status in the load
  double change_percent = 2;   // share of changes in the load
  long slow_ms = 100;          // simulator delay while clients vanish mid-operation
  double settle_seconds = 15;  // how long the server may take to get back to its start level
  double rss_percent = 10;     // resident memory tolerance: this share of the start level,
  double rss_mib = 4;          // or this much, whichever is larger
  long seed = 1;
  bool keep = false;  // keep the temporary folder
};

void Usage(std::FILE* out) {
  const Options d;
  std::fprintf(out,
               "usage: soak [options]\n"
               "  --requests N        requests in the load phase (%ld)\n"
               "  --connections N     keep-alive connections in the load phase (%ld)\n"
               "  --idle N            idle connections held open (%ld)\n"
               "  --vanish N          vanishing clients of each kind (%ld)\n"
               "  --wave N            vanishing blocking requests in flight at once (%ld)\n"
               "  --status-percent P  share of GET /status in the load (%g)\n"
               "  --change-percent P  share of changes in the load (%g)\n"
               "  --slow-ms N         simulator delay for the vanishing blocking requests (%ld)\n"
               "  --settle-seconds S  time the server may take to return to its start level (%g)\n"
               "  --rss-percent P     resident memory tolerance, share of the start level (%g)\n"
               "  --rss-mib M         resident memory tolerance, MiB, when larger (%g)\n"
               "  --seed N            seed of the request mix (%ld)\n"
               "  --keep              keep the temporary folder (server log, simulator state)\n",
               d.requests, d.connections, d.idle, d.vanish, d.wave, d.status_percent, d.change_percent, d.slow_ms,
               d.settle_seconds, d.rss_percent, d.rss_mib, d.seed);
}

// Takes --name=value and --name value. False on anything it does not know.
bool ParseOptions(int argc, char** argv, Options* o) {
  using Target = std::variant<long*, double*>;
  const std::map<std::string, Target, std::less<>> flags = {
      {"--requests", &o->requests},
      {"--connections", &o->connections},
      {"--idle", &o->idle},
      {"--vanish", &o->vanish},
      {"--wave", &o->wave},
      {"--status-percent", &o->status_percent},
      {"--change-percent", &o->change_percent},
      {"--slow-ms", &o->slow_ms},
      {"--settle-seconds", &o->settle_seconds},
      {"--rss-percent", &o->rss_percent},
      {"--rss-mib", &o->rss_mib},
      {"--seed", &o->seed},
  };
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i], value;
    if (name == "--help" || name == "-h") {
      Usage(stdout);
      std::exit(0);
    }
    if (name == "--keep") {
      o->keep = true;
      continue;
    }
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    const auto flag = flags.find(name);
    if (flag == flags.end() || value.empty()) {
      std::fprintf(stderr, "soak: bad option %s\n", name.c_str());
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    if (*end != '\0' || errno != 0 || number < 0) {
      std::fprintf(stderr, "soak: %s wants a number, not %s\n", name.c_str(), value.c_str());
      return false;
    }
    if (long* const* whole = std::get_if<long*>(&flag->second)) {
      **whole = static_cast<long>(number);
    } else {
      *std::get<double*>(flag->second) = number;
    }
  }
  if (o->connections < 1 || o->wave < 1 || o->status_percent + o->change_percent > 100) {
    std::fprintf(stderr, "soak: --connections and --wave must be positive, the shares at most 100\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The requests

enum Kind { kPing, kStatus, kProxy, kPac, kDisable, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"ping", "status", "proxy", "pac", "disable"};

const std::string kPong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";

struct Variant {
  Kind kind;
  std::string bytes;  // the whole request
};

std::string Get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path); }

std::string Post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      body.size(), body);
}

const Variant kPingRequest{kPing, Get("/ping")};
const Variant kStatusRequest{kStatus, Get("/status")};

// Every change, on the first service by name, on all services, and on the
// active ones; /disable also with an empty object and with no body at all.
std::vector<Variant> ChangeVariants() {
  const std::string proxy = R"("server":"127.0.0.1:7890","bypass":"localhost,127.0.0.1,*.local")";
  const std::string pac = R"("url":"http://127.0.0.1:7890/proxy.pac")";
  return {
      {kProxy, Post("/proxy", "{" + proxy + R"(,"device":"Wi-Fi"})")},
      {kProxy, Post("/proxy", "{" + proxy + "}")},
      {kProxy, Post("/proxy", "{" + proxy + R"(,"only_active_device":true})")},
      {kPac, Post("/pac", "{" + pac + R"(,"device":"Wi-Fi"})")},
      {kPac, Post("/pac", "{" + pac + "}")},
      {kPac, Post("/pac", "{" + pac + R"(,"only_active_device":true})")},
      {kDisable, Post("/disable", R"({"device":"Wi-Fi"})")},
      {kDisable, Post("/disable", "{}")},
      {kDisable, Post("/disable", "")},
  };
}

// Picks the requests of a run at random by weight, from a fixed seed, so
// that every run sends the same sequence.
class Mix {
 public:
  explicit Mix(long seed = 1) : rng_(static_cast<std::mt19937_64::result_type>(seed)) {}

  void Add(const Variant& v, double weight) {
    variants_.push_back(v);
    weights_.push_back(weight);
    pick_ = std::discrete_distribution<size_t>(weights_.begin(), weights_.end());
  }
  const Variant& Next() { return variants_[pick_(rng_)]; }

 private:
  std::vector<Variant> variants_;
  std::vector<double> weights_;
  std::mt19937_64 rng_;
  std::discrete_distribution<size_t> pick_;
};

// Mostly ping, the given shares of status and changes, the changes evenly.
Mix LoadMix(const Options& o) {
  Mix mix(o.seed);
  const std::vector<Variant> changes = ChangeVariants();
  mix.Add(kPingRequest, 100 - o.status_percent - o.change_percent);
  mix.Add(kStatusRequest, o.status_percent);
  for (const Variant& v : changes) mix.Add(v, o.change_percent / static_cast<double>(changes.size()));
  return mix;
}

Mix Only(const Variant& v) {
  Mix mix;
  mix.Add(v, 1);
  return mix;
}

// One reply as the client sees it.
struct Reply {
  std::string version;
  int status = 0;
  std::string content_type;
  bool close = false;  // "Connection: close"
  std::string body;
};

bool HeaderIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  *value = v;
  return true;
}

constexpr size_t kMalformed = std::string_view::npos;

// The length of the first complete reply in `data`, filling `reply`; 0 when
// more is needed, kMalformed when it cannot be a reply. The server frames
// every reply with Content-Length, but for a 204.
size_t ParseReply(std::string_view data, Reply* reply) {
  const size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return data.size() > (64 << 10) ? kMalformed : 0;
  std::string_view head = data.substr(0, head_end + 2);
  const size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12 || status_line[8] != ' ') return kMalformed;
  *reply = Reply{};
  reply->version = std::string(status_line.substr(0, 8));
  reply->status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  long length = reply->status == 204 ? 0 : -1;
  for (size_t pos = line_end + 2; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::string_view value;
    if (HeaderIs(line, "content-length", &value)) {
      length = std::atol(std::string(value).c_str());
    } else if (HeaderIs(line, "content-type", &value)) {
      reply->content_type = std::string(value);
    } else if (HeaderIs(line, "connection", &value)) {
      reply->close = value == "close";
    } else if (HeaderIs(line, "transfer-encoding", &value)) {
      return kMalformed;  // the server never chunks its replies
    }
  }
  if (length < 0) return kMalformed;
  const size_t total = head_end + 4 + static_cast<size_t>(length);
  if (data.size() < total) return 0;
  reply->body = std::string(data.substr(head_end + 4, static_cast<size_t>(length)));
  return total;
}

bool IsSettings(const nlohmann::json& j) {
  auto has = [](const nlohmann::json& o, const char* key, auto is) { return o.contains(key) && is(o[key]); };
  auto is_bool = [](const nlohmann::json& v) { return v.is_boolean(); };
  auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
  auto is_object = [](const nlohmann::json& v) { return v.is_object(); };
  if (!has(j, "proxy", is_object) || !has(j, "pac", is_object)) return false;
  const nlohmann::json &proxy = j["proxy"], &pac = j["pac"];
  return j.size() == 2 && has(proxy, "enable", is_bool) && has(proxy, "same_for_all", is_bool) &&
         has(proxy, "servers", is_object) && has(proxy, "bypass", is_string) && has(pac, "enable", is_bool) &&
         has(pac, "url", is_string);
}

// What is wrong with `reply` to a request of `kind`, in a few words that
// group like faults together; empty when it is right.
std::string CheckReply(Kind kind, const Reply& reply) {
  if (reply.version != "HTTP/1.1") return "status line " + reply.version;
  if (reply.close) return "Connection: close";
  if (reply.status == 200 && reply.body.starts_with("{\"status\":\"error\"")) {
    const nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
    const std::string message = j.is_object() && j.contains("message") && j["message"].is_string()
                                    ? j["message"].get<std::string>()
                                    : reply.body;
    return "error reply: " + message.substr(0, 120);
  }
  const int want = kind == kPing || kind == kStatus ? 200 : 204;
  if (reply.status != want) return fmt::format("status {}", reply.status);
  switch (kind) {
    case kPing:
      if (reply.content_type != "application/json") return "content type " + reply.content_type;
      if (reply.body != kPong) return "ping body";
      return "";
    case kStatus: {
      if (reply.content_type != "application/json") return "content type " + reply.content_type;
      if (!reply.body.ends_with("}\n")) return "status body not ended by a newline";
      const nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
      return IsSettings(j) ? "" : "status body shape";
    }
    default:
      return reply.body.empty() ? "" : "204 with a body";
  }
}

// ---------------------------------------------------------------------------
// Sockets

int Connect(const std::string& path) { return corvane::platform::ConnectUnixStream(path); }

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The server process and what it holds

struct Level {
  long fds = -1, threads = -1, rss_kib = -1;
};

long CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

Level Sample(pid_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  Level level{CountEntries(proc + "/fd"), CountEntries(proc + "/task"), -1};
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) level.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  return level;
}

std::string Describe(const Level& l) {
  return fmt::format("fds={} threads={} rss={:.1f}MiB", l.fds, l.threads, static_cast<double>(l.rss_kib) / 1024);
}

class Server {
 public:
  // Starts `corvane server -l SOCK` with `env`, its standard output and
  // error going to files in `dir`, and SIGPIPE at its default whatever this
  // process does with it.
  bool Start(const std::string& dir, const std::string& sock, const std::vector<std::string>& env) {
    out_path_ = dir + "/server.out";
    err_path_ = dir + "/server.err";
    std::vector<std::string> argv = {CORVANE_BIN, "server", "-l", sock};
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    corvane::platform::SetChildSignalDefaults(&attr);
    const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::fprintf(stderr, "soak: cannot start %s: %s\n", args[0], std::strerror(rc));
      pid_ = -1;
      return false;
    }
    // Listening has begun once the server says so. (No connection is made
    // to find out: the server would still be closing it when its level is
    // first measured.)
    for (const auto until = Clock::now() + 10s; Clock::now() < until && Alive();) {
      if (Log().find("unix listening at: " + sock + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ~Server() { Stop(); }

  pid_t pid() const { return pid_; }

  // Whether it still runs; once it has ended, how, in `ended_`.
  bool Alive() {
    if (pid_ < 0) return false;
    if (!ended_.empty()) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    ended_ = WIFSIGNALED(status)
                 ? fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)))
                 : fmt::format("exited with status {}", WEXITSTATUS(status));
    return false;
  }
  const std::string& ended() const { return ended_; }

  void Stop() {
    if (Alive()) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      ended_ = "stopped";
    }
  }

  std::string Log() const { return ReadFile(err_path_); }
  std::string Output() const { return ReadFile(out_path_); }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  std::string ended_;
  std::string out_path_, err_path_;
};

// Waits until the server holds exactly `target`'s descriptors and threads,
// or `limit` has passed; returns the last sample, and in `seconds` how long
// it took.
Level WaitForLevel(Server& server, const Level& target, double limit, double* seconds, bool* reached) {
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  Level now = Sample(server.pid());
  while ((now.fds != target.fds || now.threads != target.threads) && Clock::now() < until && server.Alive()) {
    std::this_thread::sleep_for(20ms);
    now = Sample(server.pid());
  }
  *reached = now.fds == target.fds && now.threads == target.threads;
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return now;
}

// ---------------------------------------------------------------------------
// Driving requests

struct Stats {
  std::array<std::vector<double>, kKinds> latency_us;
  std::map<std::string, long> errors;  // "kind: what" -> count
  // Engine operations the server was asked to run (all but ping), for the
  // log check.
  std::array<long, kKinds>* operations = nullptr;
  Level peak;  // the most the server held while requests ran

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

void PrintLatencies(Stats& stats) {
  std::printf("    %-8s %8s %10s %10s %10s %10s\n", "kind", "answered", "p50_ms", "p90_ms", "p99_ms", "max_ms");
  for (int k = 0; k < kKinds; ++k) {
    std::vector<double>& v = stats.latency_us[k];
    if (v.empty()) continue;
    const double max = *std::max_element(v.begin(), v.end());
    std::printf("    %-8s %8zu %10.3f %10.3f %10.3f %10.3f\n", kKindNames[k], v.size(), bench::Percentile(v, 0.50) / 1000,
                bench::Percentile(v, 0.90) / 1000, bench::Percentile(v, 0.99) / 1000, max / 1000);
  }
}

void PrintErrors(const Stats& stats) {
  for (const auto& [what, count] : stats.errors) std::printf("    error %-60s %ld\n", what.c_str(), count);
}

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
           std::chrono::seconds stall) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  auto watch = [ep](Conn& c, size_t index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    return epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0;
  };
  // Puts a new connection in the place of a failed one; false when the
  // server takes none.
  auto replace = [&](Conn& c, size_t index) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.in.clear();
    c.request = nullptr;
    c.fd = Connect(sock);
    return c.fd >= 0 && watch(c, index);
  };
  long started = 0;
  size_t in_flight = 0;
  // Sends the next request on `c`, if any is left; a failed send counts
  // against the request, and the next one goes on a new connection.
  std::function<void(Conn&, size_t)> send_next = [&](Conn& c, size_t index) {
    c.request = nullptr;
    if (started >= total) return;
    const Variant& v = mix.Next();
    ++started;
    c.sent = Clock::now();
    if (!SendAll(c.fd, v.bytes)) {
      stats->Error(v.kind, "send failed");
      if (!replace(c, index)) return stats->Error(v.kind, "reconnect failed");
      return send_next(c, index);
    }
    if (stats->operations && v.kind != kPing) ++(*stats->operations)[v.kind];
    c.request = &v;
    ++in_flight;
  };
  auto fail = [&](Conn& c, size_t index, const std::string& what) {
    const Kind kind = c.request->kind;
    stats->Error(kind, what);
    --in_flight;
    if (!replace(c, index)) return stats->Error(kind, "reconnect failed");
    send_next(c, index);
  };

  for (size_t i = 0; i < conns.size(); ++i)
    if (!watch(conns[i], i)) return false;
  for (size_t i = 0; i < conns.size(); ++i) send_next(conns[i], i);

  std::vector<epoll_event> events(256);
  char buf[65536];
  auto last_sample = Clock::now();
  bool ok = true;
  while (in_flight > 0) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                             static_cast<int>(std::chrono::milliseconds(stall).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      for (Conn& c : conns)
        if (c.request) stats->Error(c.request->kind, fmt::format("no answer within {}s", stall.count()));
      ok = false;
      break;
    }
    for (int e = 0; e < n; ++e) {
      const size_t index = events[e].data.u64;
      Conn& c = conns[index];
      const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (c.request) {
          fail(c, index, got == 0 ? "connection closed by the server" : "connection failed");
        } else {
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      if (!c.request) {
        stats->Error(kPing, "bytes with no request in flight");
        c.in.clear();
        continue;
      }
      Reply reply;
      const size_t length = ParseReply(c.in, &reply);
      if (length == 0) continue;
      if (length == kMalformed) {
        fail(c, index, "malformed reply");
        continue;
      }
      const Kind kind = c.request->kind;
      stats->latency_us[kind].push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
      if (const std::string fault = CheckReply(kind, reply); !fault.empty()) stats->Error(kind, fault);
      c.in.erase(0, length);
      if (!c.in.empty()) {
        stats->Error(kind, "bytes after the reply");
        c.in.clear();
      }
      --in_flight;
      send_next(c, index);
    }
    if (server && Clock::now() - last_sample > 100ms) {
      last_sample = Clock::now();
      const Level l = Sample(server->pid());
      stats->peak = {std::max(stats->peak.fds, l.fds), std::max(stats->peak.threads, l.threads),
                     std::max(stats->peak.rss_kib, l.rss_kib)};
    }
  }
  close(ep);
  return ok;
}

bool OpenAll(const std::string& sock, std::vector<Conn>& conns) {
  for (Conn& c : conns) {
    c.fd = Connect(sock);
    if (c.fd < 0) return false;
  }
  return true;
}

void CloseAll(std::vector<Conn>& conns) {
  for (Conn& c : conns) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }
}

// Sends `v` on a new connection and checks the reply, which must come
// within `stall`; returns the faults, none when it was right.
std::vector<std::string> Exchange(const std::string& sock, const Variant& v, std::chrono::seconds stall,
                                  std::array<long, kKinds>* operations = nullptr) {
  std::vector<Conn> conn(1);
  Stats stats;
  stats.operations = operations;
  Mix only = Only(v);
  if (OpenAll(sock, conn)) {
    Drive(sock, conn, 1, only, &stats, nullptr, stall);
  } else {
    stats.Error(v.kind, "cannot connect");
  }
  CloseAll(conn);
  std::vector<std::string> faults;
  for (const auto& [what, count] : stats.errors) faults.push_back(what);
  return faults;
}

// A ping, a status and a few changes, each on a new connection of its own.
std::vector<std::string> StillAnswers(const std::string& sock, std::chrono::seconds stall,
                                      std::array<long, kKinds>* operations) {
  const std::vector<Variant> changes = ChangeVariants();
  std::vector<std::string> faults;
  for (const Variant* v : {&kPingRequest, &kStatusRequest, &changes[0], &changes[4], &changes[7]}) {
    const std::vector<std::string> more = Exchange(sock, *v, stall, operations);
    faults.insert(faults.end(), more.begin(), more.end());
  }
  return faults;
}

// Connects, sends `bytes`, and closes without reading. False when it
// cannot connect or send.
bool SendAndVanish(const std::string& sock, std::string_view bytes) {
  const int fd = Connect(sock);
  if (fd < 0) return false;
  const bool sent = SendAll(fd, bytes);
  close(fd);
  return sent;
}

// ---------------------------------------------------------------------------
// The server's log

struct LogReport {
  std::array<long, kKinds> entries{};  // engine operations logged, by kind
  long listening = 0;                  // "unix listening at: " entries
  std::vector<std::string> unexpected;
};

// "2006/01/02 15:04:05 "
bool StartsWithStamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Sorts every line of the log: the listening entry, an engine operation's
// entry with the lines that continue it, or something unexpected (an accept
// error, a worker that could not start, a sanitizer's report).
LogReport ReadLog(const std::string& log, const std::string& sock) {
  static const std::array<std::pair<Kind, std::string_view>, 4> kEntries = {{
      {kStatus, "QueryProxySettings took: "},
      {kProxy, "SetProxy took: "},
      {kPac, "SetPac took: "},
      {kDisable, "DisableProxy took: "},
  }};
  LogReport report;
  std::istringstream in(log);
  std::string line;
  Kind continuing = kKinds;  // the entry whose further lines may follow
  size_t further = 0;        // its further lines seen so far
  while (std::getline(in, line)) {
    if (continuing == kProxy && further < 2 && line.starts_with(further == 0 ? "server: " : "bypass: ")) {
      ++further;
      continue;
    }
    if (continuing == kPac && further < 1 && line.starts_with("URL: ")) {
      ++further;
      continue;
    }
    continuing = kKinds;
    further = 0;
    if (StartsWithStamp(line)) {
      const std::string_view message = std::string_view(line).substr(20);
      if (message == "unix listening at: " + sock) {
        ++report.listening;
        continue;
      }
      const auto entry =
          std::find_if(kEntries.begin(), kEntries.end(), [&](const auto& e) { return message.starts_with(e.second); });
      if (entry != kEntries.end()) {
        ++report.entries[entry->first];
        continuing = entry->first;
        continue;
      }
    }
    report.unexpected.push_back(line);
  }
  return report;
}

// ---------------------------------------------------------------------------
// The run

#if defined(__SANITIZE_ADDRESS__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif
#ifdef SOAK_SANITIZED
// The server is built like this program. AddressSanitizer keeps freed
// memory in quarantine, so resident memory says nothing about leaks there.
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

struct Phase {
  std::string name;
  bool pass;
  std::string figures;
};

class Run {
 public:
  explicit Run(const Options& o) : o_(o) {}

  int Main() {
    if (!Setup()) return 1;
    const bool started = server_.Start(dir_, sock_, env_);
    const bool start_level = started && StartLevel();
    Record("start", start_level, started ? Describe(start_) : "the server did not start");
    if (started) {
      Record("load", Load(), load_figures_);
      Record("settle", Settle(), settle_figures_);
      Record("idle", Idle(), idle_figures_);
      Record("vanish", Vanish(), vanish_figures_);
    }
    const bool logged = CheckLog();
    const bool alive = server_.Alive();
    Record("log", logged && alive, alive ? log_figures_ : log_figures_ + "; server " + server_.ended());
    server_.Stop();

    std::printf("\nSUMMARY (%s)\n", kJudgeMemory ? "release" : "AddressSanitizer: memory not judged");
    bool all = true;
    for (const Phase& p : phases_) {
      std::printf("  %s  %-7s %s\n", p.pass ? "PASS" : "FAIL", p.name.c_str(), p.figures.c_str());
      all = all && p.pass;
    }
    std::printf("RESULT: %s\n", all ? "PASS" : "FAIL");
    std::error_code ec;
    if (all && !o_.keep) {
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::printf("server log and simulator state kept in %s\n", dir_.c_str());
    }
    return all ? 0 : 1;
  }

 private:
  void Record(const std::string& name, bool pass, const std::string& figures) {
    std::printf("  -> %s %s\n", name.c_str(), pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    phases_.push_back({name, pass, figures});
  }

  // A temporary folder with the simulator's state and a bin folder whose
  // `networksetup` link points at the simulator, or at a script that slows
  // it down, so that the simulator's speed can change under a running
  // server. The descriptor limit is raised for the idle connections; the
  // server inherits it.
  bool Setup() {
    const rlim_t need = static_cast<rlim_t>(o_.idle + o_.connections + o_.wave + 256);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need) {
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
        std::fprintf(stderr, "soak: %ld idle connections need %lu descriptors; the hard limit is %lu\n", o_.idle,
                     static_cast<unsigned long>(need), static_cast<unsigned long>(limit.rlim_max));
        return false;
      }
      limit.rlim_cur = need;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("soak: setrlimit");
        return false;
      }
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/corvane-soak-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("soak: mkdtemp");
      return false;
    }
    dir_ = pattern;
    sock_ = dir_ + "/corvane.sock";
    const std::string bin = dir_ + "/bin";
    sim_link_ = bin + "/networksetup";
    sim_ = std::string(SIM_BIN_DIR) + "/networksetup";
    slow_sim_ = dir_ + "/slow-networksetup";
    std::filesystem::create_directory(bin);
    {
      std::ofstream script(slow_sim_);
      script << "#!/bin/sh\nNETWORKSETUP_SIM_DELAY_MS=" << o_.slow_ms << " exec '" << sim_ << "' \"$@\"\n";
    }
    chmod(slow_sim_.c_str(), 0755);
    if (!PointSimulatorAt(sim_)) return false;
    env_ = {"NETWORKSETUP_SIM_DIR=" + dir_ + "/state", "PATH=" + bin + ":/usr/bin:/bin", "HOME=" + dir_,
            "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    std::printf(
        "soak: %s server -l %s\n  simulator %s, %ld requests over %ld connections, %g%% status, "
        "%g%% changes\n",
        CORVANE_BIN, sock_.c_str(), sim_.c_str(), o_.requests, o_.connections, o_.status_percent, o_.change_percent);
    return true;
  }

  // Swaps the link in one step: an invocation starting meanwhile finds
  // one or the other.
  bool PointSimulatorAt(const std::string& target) {
    const std::string fresh = sim_link_ + ".new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), sim_link_.c_str()) != 0) {
      std::perror("soak: simulator link");
      return false;
    }
    return true;
  }

  // Waits for the start level; on failure tells what was left over.
  bool BackToStart(const char* after, std::string* figures) {
    double seconds = 0;
    bool reached = false;
    const Level now = settled_ = WaitForLevel(server_, start_, o_.settle_seconds, &seconds, &reached);
    std::printf("    after %-22s %s (%s in %.2fs)\n", after, Describe(now).c_str(),
                reached ? "back to start" : "NOT back to start", seconds);
    if (!reached)
      *figures += fmt::format("; after {}: fds {} threads {} (start {} {})", after, now.fds, now.threads, start_.fds,
                              start_.threads);
    return reached;
  }

  // How long the server may go without answering anything.
  std::chrono::seconds Stall() const {
    return std::chrono::seconds(std::max(30L, static_cast<long>(o_.settle_seconds)));
  }

  // Answers to a ping on a new connection: the server accepts connections
  // in order and starts serving them in order, so after this every earlier
  // client has been taken on, and holds a descriptor or a thread until it
  // is done with.
  bool Barrier() {
    const std::vector<std::string> faults = Exchange(sock_, kPingRequest, Stall());
    for (const std::string& f : faults) std::printf("    after the vanishing clients: %s\n", f.c_str());
    return faults.empty();
  }

  bool CheckAnswers(const char* when, std::string* figures) {
    const std::vector<std::string> faults = StillAnswers(sock_, Stall(), &operations_);
    for (const std::string& f : faults) std::printf("    %s: %s\n", when, f.c_str());
    if (!faults.empty()) *figures += fmt::format("; {} faults answering {}", faults.size(), when);
    return faults.empty();
  }

  // A warm-up with every kind of request, so that the server's memory has
  // grown to what serving needs; then the level it settles at.
  bool StartLevel() {
    // The server starts its I/O thread just after it logs; the level it
    // holds with no connection yet is the one it must come back to.
    Level initial = Sample(server_.pid());
    for (Level previous{}; initial.fds != previous.fds || initial.threads != previous.threads;) {
      std::this_thread::sleep_for(100ms);
      previous = std::exchange(initial, Sample(server_.pid()));
    }
    const long warmup = std::max(2000L, o_.connections * 20);
    std::printf("\n== start: warm-up, %ld requests over %ld connections\n", warmup, o_.connections);
    std::printf("    listening      %s\n", Describe(initial).c_str());
    std::vector<Conn> conns(static_cast<size_t>(o_.connections));
    Stats stats;
    stats.operations = &operations_;
    Options warm = o_;
    warm.seed = o_.seed + 1;  // not the same requests as the load
    Mix mix = LoadMix(warm);
    const bool driven = OpenAll(sock_, conns) && Drive(sock_, conns, warmup, mix, &stats, &server_, Stall());
    CloseAll(conns);
    PrintErrors(stats);
    double seconds = 0;
    bool reached = false;
    start_ = WaitForLevel(server_, initial, o_.settle_seconds, &seconds, &reached);
    std::printf("    start level    %s (%s in %.2fs)\n", Describe(start_).c_str(),
                reached ? "settled" : "NOT back to the listening level", seconds);
    return driven && stats.ErrorCount() == 0 && reached;
  }

  bool Load() {
    std::printf("\n== load: %ld requests over %ld keep-alive connections\n", o_.requests, o_.connections);
    std::vector<Conn> conns(static_cast<size_t>(o_.connections));
    Stats stats;
    stats.operations = &operations_;
    Mix mix = LoadMix(o_);
    if (!OpenAll(sock_, conns)) {
      load_figures_ = "cannot open the connections";
      CloseAll(conns);
      return false;
    }
    const auto begin = Clock::now();
    const bool driven = Drive(sock_, conns, o_.requests, mix, &stats, &server_, Stall());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    CloseAll(conns);
    const long answered = stats.Answered(), errors = stats.ErrorCount();
    PrintLatencies(stats);
    PrintErrors(stats);
    std::printf("    %ld answered in %.2fs: %.0f requests/s, %ld errors; peak %s\n", answered, seconds,
                static_cast<double>(answered) / seconds, errors, Describe(stats.peak).c_str());
    load_figures_ =
        fmt::format("{} requests in {:.1f}s, {:.0f}/s, {} errors, peak fds={} threads={}", answered, seconds,
                    static_cast<double>(answered) / seconds, errors, stats.peak.fds, stats.peak.threads);
    return driven && errors == 0 && answered == o_.requests;
  }

  bool Settle() {
    std::printf("\n== settle: back to the start level\n");
    const bool back = BackToStart("the load", &settle_figures_);
    const Level now = settled_;
    const long tolerance = std::max(static_cast<long>(static_cast<double>(start_.rss_kib) * o_.rss_percent / 100),
                                    static_cast<long>(o_.rss_mib * 1024));
    const long growth = now.rss_kib - start_.rss_kib;
    const bool memory = !kJudgeMemory || growth <= tolerance;
    std::printf("    rss %.1fMiB -> %.1fMiB (%+ldKiB; tolerance %ldKiB)%s\n",
                static_cast<double>(start_.rss_kib) / 1024, static_cast<double>(now.rss_kib) / 1024, growth, tolerance,
                kJudgeMemory ? "" : " not judged under AddressSanitizer");
    settle_figures_ =
        fmt::format("fds {}->{} threads {}->{} rss {:.1f}->{:.1f}MiB ({:+}KiB, tolerance {}KiB)", start_.fds, now.fds,
                    start_.threads, now.threads, static_cast<double>(start_.rss_kib) / 1024,
                    static_cast<double>(now.rss_kib) / 1024, growth, tolerance) +
        settle_figures_;
    return back && memory;
  }

  // Idle connections, half of them after a request, half before any; the
  // server holds them all and still answers on a new one.
  bool Idle() {
    std::printf("\n== idle: %ld idle connections\n", o_.idle);
    std::vector<Conn> asked(static_cast<size_t>(o_.idle / 2)), silent(static_cast<size_t>(o_.idle - o_.idle / 2));
    Stats stats;
    Mix ping = Only(kPingRequest);
    bool ok = OpenAll(sock_, asked) && OpenAll(sock_, silent) &&
              Drive(sock_, asked, static_cast<long>(asked.size()), ping, &stats, nullptr, Stall()) &&
              stats.ErrorCount() == 0;
    PrintErrors(stats);
    if (!ok) idle_figures_ = "could not open and ping the idle connections";
    double seconds = 0;
    bool reached = false;
    const Level held =
        WaitForLevel(server_, {start_.fds + o_.idle, start_.threads, -1}, o_.settle_seconds, &seconds, &reached);
    std::printf("    holding        %s (%+ld fds, %+ld threads, %+.1fKiB rss per connection)\n", Describe(held).c_str(),
                held.fds - start_.fds, held.threads - start_.threads,
                static_cast<double>(held.rss_kib - start_.rss_kib) / static_cast<double>(std::max(1L, o_.idle)));
    idle_figures_ = fmt::format("held {} connections: fds={} threads={} rss={:.1f}MiB", o_.idle, held.fds, held.threads,
                                static_cast<double>(held.rss_kib) / 1024) +
                    idle_figures_;
    // More threads while idle is a design choice, not a fault; fewer
    // descriptors than connections means some were never taken.
    ok = held.fds == start_.fds + o_.idle && ok;
    ok = CheckAnswers("while idle connections are held", &idle_figures_) && ok;
    CloseAll(asked);
    CloseAll(silent);
    return BackToStart("closing them", &idle_figures_) && ok;
  }

  // Clients that leave at the worst moments; after each kind the server
  // must be back to its start level, and at the end still answer.
  bool Vanish() {
    std::printf("\n== vanish: %ld clients of each kind\n", o_.vanish);
    bool ok = true;
    long failures = 0;
    const std::array<std::string, 3> mid_request = {"", "GET /pi",
                                                    "POST /proxy HTTP/1.1\r\nHost: localhost\r\nContent-Le"};
    for (long i = 0; i < o_.vanish; ++i) failures += !SendAndVanish(sock_, mid_request[i % mid_request.size()]);
    ok = Barrier() && ok;
    ok = BackToStart("leaving mid-request", &vanish_figures_) && ok;

    // A declared body of 1000 bytes of which 10 come, or none after asking
    // for "100 Continue".
    const std::string head = "HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    const std::array<std::string, 3> mid_body = {
        "POST /proxy " + head + "Content-Length: 1000\r\n\r\n{\"server\":",
        "POST /pac " + head + "Content-Length: 1000\r\n\r\n{\"url\":\"ht",
        "POST /disable " + head + "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n"};
    for (long i = 0; i < o_.vanish; ++i) failures += !SendAndVanish(sock_, mid_body[i % mid_body.size()]);
    ok = Barrier() && ok;
    ok = BackToStart("leaving mid-body", &vanish_figures_) && ok;

    // Whole requests that block in the engine, the simulator slowed so that
    // every client is gone long before its answer; in waves, each let run
    // to its end.
    const std::vector<Variant> changes = ChangeVariants();
    const std::array<const Variant*, 4> blocking = {&kStatusRequest, &changes[6], &changes[0], &changes[4]};
    ok = PointSimulatorAt(slow_sim_) && ok;
    long waves_settled = 0, waves = 0;
    for (long sent = 0; sent < o_.vanish; ++waves) {
      std::vector<int> fds;
      for (; sent < o_.vanish && static_cast<long>(fds.size()) < o_.wave; ++sent) {
        const Variant& v = *blocking[static_cast<size_t>(sent) % blocking.size()];
        const int fd = Connect(sock_);
        if (fd < 0 || !SendAll(fd, v.bytes)) {
          ++failures;
        } else {
          ++operations_[v.kind];
        }
        if (fd >= 0) fds.push_back(fd);
      }
      for (int fd : fds) close(fd);
      ok = Barrier() && ok;
      double seconds = 0;
      bool reached = false;
      WaitForLevel(server_, start_, o_.settle_seconds, &seconds, &reached);
      waves_settled += reached;
    }
    ok = PointSimulatorAt(sim_) && ok;
    std::printf("    %ld of %ld waves of blocking requests settled back to start\n", waves_settled, waves);
    ok = BackToStart("leaving mid-operation", &vanish_figures_) && waves_settled == waves && ok;
    if (failures > 0) std::printf("    %ld clients could not connect or send\n", failures);
    ok = CheckAnswers("after the vanishing clients", &vanish_figures_) && failures == 0 && ok;
    ok = BackToStart("answering again", &vanish_figures_) && ok;
    vanish_figures_ = fmt::format("{} clients, then fds={} threads={} rss={:.1f}MiB", 3 * o_.vanish, settled_.fds,
                                  settled_.threads, static_cast<double>(settled_.rss_kib) / 1024) +
                      vanish_figures_;
    return ok;
  }

  // One log entry per engine operation asked for, nothing unexpected, and
  // nothing on standard output.
  bool CheckLog() {
    std::printf("\n== log: the server's standard error\n");
    const std::string log = server_.Log();
    const LogReport report = ReadLog(log, sock_);
    bool ok = report.listening == 1 && report.unexpected.empty() && server_.Output().empty();
    std::string counts;
    for (int k = kStatus; k < kKinds; ++k) {
      std::printf("    %-8s %7ld entries, %7ld asked for\n", kKindNames[k], report.entries[k], operations_[k]);
      counts += fmt::format("{}{} {}/{}", counts.empty() ? "" : ", ", kKindNames[k], report.entries[k], operations_[k]);
      ok = ok && report.entries[k] == operations_[k];
    }
    constexpr size_t kShown = 40;
    for (size_t i = 0; i < std::min(kShown, report.unexpected.size()); ++i)
      std::printf("    unexpected: %s\n", report.unexpected[i].c_str());
    if (report.unexpected.size() > kShown) std::printf("    ... %zu more\n", report.unexpected.size() - kShown);
    if (!server_.Output().empty()) std::printf("    standard output: %s\n", server_.Output().c_str());
    log_figures_ = fmt::format("entries logged/asked: {}; {} unexpected lines", counts, report.unexpected.size());
    return ok;
  }

  const Options o_;
  std::string dir_, sock_, sim_, slow_sim_, sim_link_;
  std::vector<std::string> env_;
  Server server_;
  Level start_;
  Level settled_;                          // the level the last wait for the start level saw
  std::array<long, kKinds> operations_{};  // engine operations asked for, by kind
  std::vector<Phase> phases_;
  std::string load_figures_, settle_figures_, idle_figures_, vanish_figures_, log_figures_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  // A server that closes a connection must not kill the client.
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(options).Main();
}
