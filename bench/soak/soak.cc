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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "soak/drive.h"
#include "soak/log.h"
#include "soak/options.h"
#include "soak/requests.h"
#include "soak/server.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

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
    Level initial = support::SampleProcess(server_.pid());
    for (Level previous{}; initial.fds != previous.fds || initial.threads != previous.threads;) {
      std::this_thread::sleep_for(100ms);
      previous = std::exchange(initial, support::SampleProcess(server_.pid()));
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
}  // namespace soak

int main(int argc, char** argv) {
  soak::Options options;
  if (!soak::ParseOptions(argc, argv, &options)) {
    soak::Usage(stderr);
    return 2;
  }
  // A server that closes a connection must not kill the client.
  std::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return soak::Run(options).Main();
}
