/*
 * Turns a wanted proxy state into command invocations and a prediction of the settings they lead
 * to. Each planner copies the current settings through Start, queues invocations and edits the
 * copy in step, so that plan.after describes what the queued commands do. Separate chains carry no
 * order between them; where one step would undo another, as in PlanRestore, both go into a single
 * chain.
 */
#include "engine/plan.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/proxy_address.h"

namespace corvane {
namespace {

const char* OnOff(bool on) { return on ? "on" : "off"; }

// One invocation of `plan`'s service that needs no other before it.
void Add(ServicePlan& plan, const std::string& option, std::vector<std::string> values) {
  Invocation args = {option, plan.service};
  args.insert(args.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  plan.chains.push_back({std::move(args)});
}

ServicePlan Start(const ServiceSettings& now) {
  ServicePlan plan;
  plan.service = now.Name;
  plan.after = now;
  // The copy may carry the error text of an earlier read, which says nothing about the service
  // after the change.
  plan.after.Error.clear();
  return plan;
}

// A port as the tool will keep it: 0 for a text that is not one (the set
// fails then, and the change with it).
int PortNumber(const std::string& port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "80a"; "8080" gives 8080 and "70000" gives 0.
  if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) return 0;
  return n;
}

const char* KindName(Field field) {
  return field == Field::kWeb ? "网页代理" : field == Field::kSecureWeb ? "安全网页代理" : "SOCKS 代理";
}

}  // namespace

ServicePlan PlanProxy(const ServiceSettings& now, const std::string& host, const std::string& port,
                      const std::vector<std::string>& bypass_values) {
  ServicePlan plan = Start(now);
  Add(plan, "-setautoproxystate", {"off"});
  Add(plan, "-setproxyautodiscovery", {"off"});
  for (Field kind : {Field::kWeb, Field::kSecureWeb, Field::kSocks}) {
    Add(plan, OptionsOf(kind).set, {host, port});
    // The last value clears Authenticated, as this set passes no user or password.
    KindOf(plan.after, kind) = {true, host, PortNumber(port), false};
  }
  Add(plan, "-setproxybypassdomains", bypass_values);
  plan.after.Bypass = bypass_values;
  // "Empty" is the argument that clears the list, not a domain, so the predicted list is empty.
  if (bypass_values.size() == 1 && bypass_values.front() == "Empty") plan.after.Bypass.clear();
  plan.after.PAC.Enable = false;
  plan.after.AutoDiscovery = false;
  plan.touched = kEveryField;
  return plan;
}

ServicePlan PlanPac(const ServiceSettings& now, const std::string& url) {
  ServicePlan plan = Start(now);
  for (Field kind : {Field::kWeb, Field::kSecureWeb, Field::kSocks}) {
    Add(plan, OptionsOf(kind).state, {"off"});
    KindOf(plan.after, kind).Enable = false;
  }
  Add(plan, "-setautoproxyurl", {url});
  // This needs no chain with the URL: setting the URL also turns the configuration on, so either
  // order ends with it on.
  Add(plan, "-setautoproxystate", {"on"});
  Add(plan, "-setproxyautodiscovery", {"on"});
  plan.after.PAC = {true, url};
  plan.after.AutoDiscovery = true;
  plan.touched = kEveryField & ~Bit(Field::kBypass);
  return plan;
}

ServicePlan PlanDisable(const ServiceSettings& now) {
  ServicePlan plan = Start(now);
  Add(plan, "-setautoproxystate", {"off"});
  Add(plan, "-setproxyautodiscovery", {"off"});
  for (Field kind : {Field::kWeb, Field::kSecureWeb, Field::kSocks}) {
    Add(plan, OptionsOf(kind).state, {"off"});
    KindOf(plan.after, kind).Enable = false;
  }
  // The URL is left in plan.after, because switching the configuration off does not clear it.
  plan.after.PAC.Enable = false;
  plan.after.AutoDiscovery = false;
  plan.touched = kEveryField & ~Bit(Field::kBypass);
  return plan;
}

ServicePlan PlanRestore(const ServiceSettings& want, const ServiceSettings& now, FieldSet fields) {
  ServicePlan plan = Start(now);
  const std::string& service = plan.service;
  auto step = [&](const std::string& option, std::vector<std::string> values) {
    Invocation args = {option, service};
    args.insert(args.end(), values.begin(), values.end());
    return args;
  };
  for (Field field : kAllFields) {
    if ((fields & Bit(field)) == 0) continue;
    // A requested field is marked touched and takes the wanted value even when it already matches
    // and no invocation follows.
    plan.touched |= Bit(field);
    CopyField(want, plan.after, field);
    if (SameField(want, now, field)) continue;
    const FieldOptions& o = OptionsOf(field);
    if (IsKind(field)) {
      const KindSettings& w = KindOf(want, field);
      const KindSettings& n = KindOf(now, field);
      // A set without a user and password turns authentication off, and
      // the password is not ours to know.
      if (w.Authenticated && (!n.Authenticated || w.Host != n.Host || w.Port != n.Port))
        plan.notes.push_back(fmt::format("服务 {} 的{}需要认证，密码无法恢复", service, KindName(field)));
      const bool set = w.Host != n.Host || w.Port != n.Port || (n.Authenticated && !w.Authenticated);
      if (set) {
        InvocationChain chain = {step(o.set, {w.Host, std::to_string(w.Port)})};
        if (!w.Enable) chain.push_back(step(o.state, {"off"}));
        plan.chains.push_back(std::move(chain));
      } else if (w.Enable != n.Enable) {
        plan.chains.push_back({step(o.state, {OnOff(w.Enable)})});
      }
      // What the tool will keep: a set turns authentication off.
      KindOf(plan.after, field).Authenticated = !set && n.Authenticated;
    } else if (field == Field::kBypass) {
      plan.chains.push_back({step(o.set, BypassArguments(want.Bypass))});
    } else if (field == Field::kPac) {
      if (want.PAC.URL != now.PAC.URL) {
        // Setting the URL turns the configuration on.
        InvocationChain chain = {step(o.set, {want.PAC.URL})};
        if (!want.PAC.Enable) chain.push_back(step(o.state, {"off"}));
        plan.chains.push_back(std::move(chain));
      } else {
        // The stored URL already matches, so it is not sent again and only the switch changes.
        plan.chains.push_back({step(o.state, {OnOff(want.PAC.Enable)})});
      }
    } else {
      plan.chains.push_back({step(o.set, {OnOff(want.AutoDiscovery)})});
    }
  }
  return plan;
}

}  // namespace corvane
