#include "forms.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>


namespace sim {

namespace {

using Values = std::span<const std::string>;

// A handler answers one form. `kind` tells apart the forms that share a
// handler (a proxy kind, or a switch); `service` is null for the forms about
// the whole machine.
// It returns false when its values are not valid, leaving everything as it was.
using Handler = bool (*)(Machine& machine, Service* service, int kind, Values values,
                         std::string& out);

struct Form {
  std::string_view option;
  bool per_service;
  Access access;
  std::size_t min_values, max_values;  // values after the service name
  int kind;
  Handler run;
};

constexpr std::string_view kListHeading =
    "An asterisk (*) denotes that a network service is disabled.\n";

// on and off are taken in any case.
std::optional<bool> ParseOnOff(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "on") return true;
  if (lower == "off") return false;
  return std::nullopt;
}

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || text[0] == '-' || ec != std::errc() || end != text.data() + text.size() ||
      port > 65535)
    return std::nullopt;
  return port;
}

std::string_view YesNo(bool on) { return on ? "Yes" : "No"; }

bool ListOrder(Machine& machine, Service*, int, Values, std::string& out) {
  out += kListHeading;
  int number = 0;
  for (const Service& s : machine.services) {
    std::string label = s.disabled ? "*" : fmt::format("{}", ++number);
    out += fmt::format("({}) {}\n(Hardware Port: {}, Device: {})\n\n", label, s.name, PortOf(s),
                       s.device);
  }
  return true;
}

bool ListAll(Machine& machine, Service*, int, Values, std::string& out) {
  out += kListHeading;
  for (const Service& s : machine.services)
    out += fmt::format("{}{}\n", s.disabled ? "*" : "", s.name);
  return true;
}

bool GetProxy(Machine&, Service* s, int kind, Values, std::string& out) {
  const ManualProxy& p = s->proxies[kind];
  out += fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: {:d}\n",
                     YesNo(p.enabled), p.server, p.port, p.authenticated);
  return true;
}

bool GetAutoProxyUrl(Machine&, Service* s, int, Values, std::string& out) {
  out += fmt::format("URL: {}\nEnabled: {}\n", s->auto_proxy_url.value_or("(null)"),
                     YesNo(s->auto_proxy_enabled));
  return true;
}

bool GetBypass(Machine&, Service* s, int, Values, std::string& out) {
  if (s->bypass.empty())
    out += fmt::format("There aren't any bypass domains set on {}.\n", s->name);
  for (const std::string& domain : s->bypass) out += domain + "\n";
  return true;
}

bool GetDiscovery(Machine&, Service* s, int, Values, std::string& out) {
  out += fmt::format("Auto Proxy Discovery: {}\n", s->discovery ? "On" : "Off");
  return true;
}

// host port [on|off [user password]]
bool SetProxy(Machine&, Service* s, int kind, Values v, std::string&) {
  std::optional<int> port = ParsePort(v[1]);
  std::optional<bool> auth = v.size() > 2 ? ParseOnOff(v[2]) : std::optional<bool>(false);
  if (!port || !auth || v.size() == 4) return false;
  s->proxies[kind] = {true, v[0], *port, *auth};
  return true;
}

// The on/off forms name their switch by `kind`: a proxy kind turns that
// manual proxy on or off; the two numbers after them are the automatic
// configuration and proxy auto-discovery.
constexpr int kAutoProxySwitch = kKindCount;
constexpr int kDiscoverySwitch = kKindCount + 1;

bool SetSwitch(Machine&, Service* s, int kind, Values v, std::string&) {
  std::optional<bool> on = ParseOnOff(v[0]);
  if (!on) return false;
  if (kind == kAutoProxySwitch)
    s->auto_proxy_enabled = *on;
  else if (kind == kDiscoverySwitch)
    s->discovery = *on;
  else
    s->proxies[kind].enabled = *on;
  return true;
}

bool SetAutoProxyUrl(Machine&, Service* s, int, Values v, std::string&) {
  s->auto_proxy_url = v[0];
  s->auto_proxy_enabled = true;
  return true;
}

// Each value is one domain, an empty one included (real Macs keep it as an
// empty entry); the single word Empty clears the list.
bool SetBypass(Machine&, Service* s, int, Values v, std::string&) {
  std::vector<std::string> domains(v.begin(), v.end());
  if (domains.size() == 1 && domains[0] == "Empty") domains.clear();
  s->bypass = std::move(domains);
  return true;
}

// name hardwareport: a new, enabled service at the end of the service
// order, on the port (or device) of a service the machine has, with no
// proxy on and the bypass list a new service gets on a Mac. The simulator
// knows no hardware but that of its services, so another port is not valid.
bool CreateService(Machine& machine, Service*, int, Values v, std::string&) {
  const std::string& name = v[0];
  const std::string& port = v[1];
  if (name.empty() || machine.Find(name)) return false;
  for (const Service& s : machine.services) {
    if (PortOf(s) != port && (s.device.empty() || s.device != port)) continue;
    machine.services.push_back(Service{.name = name,
                                       .device = s.device,
                                       .port = std::string(PortOf(s)),
                                       .bypass = {"*.local", "169.254/16"}});
    return true;
  }
  return false;
}

// Fails, as the real tool does, when no other service is on the same
// hardware port.
bool RemoveService(Machine& machine, Service* s, int, Values, std::string&) {
  bool shared = false;
  for (const Service& other : machine.services)
    shared = shared || (&other != s && PortOf(other) == PortOf(*s));
  if (!shared) return false;
  machine.services.erase(machine.services.begin() + (s - machine.services.data()));
  return true;
}

constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();

constexpr Form kForms[] = {
    {"-listnetworkserviceorder", false, Access::kRead, 0, 0, 0, ListOrder},
    {"-listallnetworkservices", false, Access::kRead, 0, 0, 0, ListAll},
    {"-getwebproxy", true, Access::kRead, 0, 0, kWeb, GetProxy},
    {"-getsecurewebproxy", true, Access::kRead, 0, 0, kSecureWeb, GetProxy},
    {"-getsocksfirewallproxy", true, Access::kRead, 0, 0, kSocks, GetProxy},
    {"-getautoproxyurl", true, Access::kRead, 0, 0, 0, GetAutoProxyUrl},
    {"-getproxybypassdomains", true, Access::kRead, 0, 0, 0, GetBypass},
    {"-getproxyautodiscovery", true, Access::kRead, 0, 0, 0, GetDiscovery},
    {"-setwebproxy", true, Access::kWrite, 2, 5, kWeb, SetProxy},
    {"-setsecurewebproxy", true, Access::kWrite, 2, 5, kSecureWeb, SetProxy},
    {"-setsocksfirewallproxy", true, Access::kWrite, 2, 5, kSocks, SetProxy},
    {"-setwebproxystate", true, Access::kWrite, 1, 1, kWeb, SetSwitch},
    {"-setsecurewebproxystate", true, Access::kWrite, 1, 1, kSecureWeb, SetSwitch},
    {"-setsocksfirewallproxystate", true, Access::kWrite, 1, 1, kSocks, SetSwitch},
    {"-setautoproxystate", true, Access::kWrite, 1, 1, kAutoProxySwitch, SetSwitch},
    {"-setproxyautodiscovery", true, Access::kWrite, 1, 1, kDiscoverySwitch, SetSwitch},
    {"-setautoproxyurl", true, Access::kWrite, 1, 1, 0, SetAutoProxyUrl},
    {"-setproxybypassdomains", true, Access::kWrite, 1, kMany, 0, SetBypass},
    {"-createnetworkservice", false, Access::kWrite, 2, 2, 0, CreateService},
    {"-removenetworkservice", true, Access::kWrite, 0, 0, 0, RemoveService},
};

const Form* FindForm(std::string_view option) {
  for (const Form& form : kForms)
    if (form.option == option) return &form;
  return nullptr;
}

}  // namespace

Reply FaultReply(const Fault& fault) { return {std::string(kInvalid), "", fault.status}; }

Reply Execute(std::span<const std::string> args, const Release& release,
              const MachineAccess& with_machine) {
  Reply reply;
  const int error_status = ErrorStatus(release);
  const Form* form = args.empty() ? nullptr : FindForm(args[0]);
  std::size_t fixed = form && form->per_service ? 2 : 1;
  if (!form || args.size() < fixed || args.size() - fixed < form->min_values ||
      args.size() - fixed > form->max_values)
    return {std::string(kInvalid), "", error_status};
  if (form->access == Access::kWrite && !release.admin)
    return {std::string(kNeedsAdmin), "", kNeedsAdminStatus};

  Values values = args.subspan(fixed);
  auto done = with_machine(form->access, [&](Machine& machine) {
    Service* service = nullptr;
    if (form->per_service) {
      service = machine.Find(args[1]);
      if (!service) {
        reply.out = release.current_errors
                        ? std::string("** Error: Unable to find item in network database.\n")
                        : fmt::format("{} is not a recognized network service.\n{}", args[1], kInvalid);
        reply.status = error_status;
        return false;
      }
    }
    if (!form->run(machine, service, form->kind, values, reply.out)) {
      reply.out = kInvalid;
      reply.status = error_status;
      return false;
    }
    return true;
  });
  if (!done) return {"", fmt::format("networksetup simulator: {}\n", done.error()), 1};
  return reply;
}

}  // namespace sim
