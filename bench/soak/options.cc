#include "soak/options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <variant>

namespace soak {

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

}  // namespace soak
