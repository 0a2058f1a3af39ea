#include "state.h"

#include <charconv>

#include <fmt/format.h>

namespace sim {

namespace {

constexpr std::string_view kHeader = "networksetup-sim-state 1";

// Spaces, line breaks, control bytes and '%' are escaped so that a value
// never spans lines and the fields of a line split at single spaces.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '%')
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= s.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<int> ParseInt(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseFlag(std::string_view s) {
  if (s == "0") return false;
  if (s == "1") return true;
  return std::nullopt;
}

// Reads a 0/1 field into `target`; false when it is neither.
bool SetFlagField(std::string_view text, bool& target) {
  auto flag = ParseFlag(text);
  if (flag) target = *flag;
  return flag.has_value();
}

// Applies one field line (already split at spaces) to `service`.
bool ApplyField(const std::vector<std::string_view>& f, Service& service) {
  std::string_view key = f[0];
  if (key == "device" && f.size() == 2) {
    auto device = Unescape(f[1]);
    if (!device) return false;
    service.device = *device;
    return true;
  }
  if (key == "port" && f.size() == 2) {
    auto port = Unescape(f[1]);
    if (!port) return false;
    service.port = *port;
    return true;
  }
  if (key == "disabled" && f.size() == 2) return SetFlagField(f[1], service.disabled);
  if (key == "proxy" && f.size() == 6) {
    auto kind = ParseInt(f[1]);
    auto enabled = ParseFlag(f[2]);
    auto port = ParseInt(f[3]);
    auto auth = ParseFlag(f[4]);
    auto server = Unescape(f[5]);
    if (!kind || *kind < 0 || *kind >= kKindCount || !enabled || !port || !auth || !server)
      return false;
    service.proxies[*kind] = {*enabled, *server, *port, *auth};
    return true;
  }
  if (key == "autoproxy" && f.size() == 2) return SetFlagField(f[1], service.auto_proxy_enabled);
  if (key == "url" && f.size() == 2) {
    service.auto_proxy_url = Unescape(f[1]);
    return service.auto_proxy_url.has_value();
  }
  if (key == "discovery" && f.size() == 2) return SetFlagField(f[1], service.discovery);
  if (key == "bypass" && f.size() == 2) {
    auto domain = Unescape(f[1]);
    if (!domain) return false;
    service.bypass.push_back(*domain);
    return true;
  }
  return false;
}

}  // namespace

Service* Machine::Find(std::string_view name) {
  for (Service& service : services)
    if (service.name == name) return &service;
  return nullptr;
}

std::string_view PortOf(const Service& service) {
  return service.port.empty() ? service.name : service.port;
}

std::string Serialize(const Machine& machine) {
  std::string out = fmt::format("{}\n", kHeader);
  for (const Service& s : machine.services) {
    out += fmt::format("service {}\ndevice {}\n", Escape(s.name), Escape(s.device));
    if (!s.port.empty()) out += fmt::format("port {}\n", Escape(s.port));
    out += fmt::format("disabled {:d}\n", s.disabled);
    for (int kind = 0; kind < kKindCount; ++kind) {
      const ManualProxy& p = s.proxies[kind];
      out += fmt::format("proxy {} {:d} {} {:d} {}\n", kind, p.enabled, p.port, p.authenticated,
                         Escape(p.server));
    }
    out += fmt::format("autoproxy {:d}\n", s.auto_proxy_enabled);
    if (s.auto_proxy_url) out += fmt::format("url {}\n", Escape(*s.auto_proxy_url));
    out += fmt::format("discovery {:d}\n", s.discovery);
    for (const std::string& domain : s.bypass) out += fmt::format("bypass {}\n", Escape(domain));
  }
  return out;
}

std::expected<Machine, std::string> Parse(std::string_view text) {
  std::vector<std::string_view> lines = Split(text, '\n');
  if (lines.empty() || lines[0] != kHeader) return std::unexpected("unknown state file format");
  Machine machine;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    std::vector<std::string_view> fields = Split(lines[i], ' ');
    bool ok = false;
    if (fields[0] == "service" && fields.size() == 2) {
      auto name = Unescape(fields[1]);
      if (name) machine.services.push_back(Service{.name = *name});
      ok = name.has_value();
    } else if (!machine.services.empty()) {
      ok = ApplyField(fields, machine.services.back());
    }
    if (!ok) return std::unexpected(fmt::format("bad state file line {}", i + 1));
  }
  return machine;
}

std::vector<Service> ParseServiceList(std::string_view list) {
  std::vector<Service> services;
  for (std::string_view entry : Split(list, ';')) {
    if (entry.empty()) continue;
    Service service;
    if (entry.front() == '*') {
      service.disabled = true;
      entry.remove_prefix(1);
    }
    std::size_t eq = entry.rfind('=');
    service.name = std::string(entry.substr(0, eq));
    if (eq != std::string_view::npos) service.device = std::string(entry.substr(eq + 1));
    bool seen = false;
    for (const Service& s : services) seen = seen || s.name == service.name;
    if (!service.name.empty() && !seen) services.push_back(std::move(service));
  }
  return services;
}

}  // namespace sim
