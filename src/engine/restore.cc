#include "engine/restore.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/corvane.h"
#include "engine/runner.h"

namespace corvane {
namespace {

// Invocations that must take effect one after another.
using Chain = std::vector<ArgumentList>;

struct KindOptions {
  const char* set;    // sets host and port, and turns the kind on
  const char* state;  // turns it on or off
  const char* name;   // how a report names it
};

constexpr KindOptions kWeb = {"-setwebproxy", "-setwebproxystate", "网页代理"};
constexpr KindOptions kSecureWeb = {"-setsecurewebproxy", "-setsecurewebproxystate", "安全网页代理"};
constexpr KindOptions kSocks = {"-setsocksfirewallproxy", "-setsocksfirewallproxystate", "SOCKS 代理"};

const char* OnOff(bool on) { return on ? "on" : "off"; }

// The plan for one service: its chains, and what cannot be restored.
struct ServicePlan {
  std::string service;
  std::vector<Chain> chains;
  std::vector<std::string> notes;
};

void PlanKind(const KindOptions& k, const KindSettings& want, const KindSettings& now, ServicePlan& plan) {
  // A set without a user and password turns authentication off, and the
  // password is not ours to know.
  const bool lost_auth = want.Authenticated && (!now.Authenticated || want.Host != now.Host || want.Port != now.Port);
  if (lost_auth) plan.notes.push_back(fmt::format("服务 {} 的{}需要认证，密码无法恢复", plan.service, k.name));
  const bool set = want.Host != now.Host || want.Port != now.Port || (now.Authenticated && !want.Authenticated);
  if (set) {
    Chain chain = {{k.set, want.Host, std::to_string(want.Port)}};
    if (!want.Enable) chain.push_back({k.state, "off"});
    plan.chains.push_back(std::move(chain));
  } else if (want.Enable != now.Enable) {
    plan.chains.push_back({{k.state, OnOff(want.Enable)}});
  }
}

ServicePlan Plan(const ServiceSettings& want, const ServiceSettings& now) {
  ServicePlan plan{want.Name, {}, {}};
  PlanKind(kWeb, want.Web, now.Web, plan);
  PlanKind(kSecureWeb, want.SecureWeb, now.SecureWeb, plan);
  PlanKind(kSocks, want.Socks, now.Socks, plan);
  if (want.Bypass != now.Bypass) {
    // The tool's documented word for an empty list.
    ArgumentList list = {"-setproxybypassdomains"};
    if (want.Bypass.empty()) list.push_back("Empty");
    list.insert(list.end(), want.Bypass.begin(), want.Bypass.end());
    plan.chains.push_back({std::move(list)});
  }
  if (want.PAC.URL != now.PAC.URL) {
    // Setting the URL turns the configuration on.
    Chain chain = {{"-setautoproxyurl", want.PAC.URL}};
    if (!want.PAC.Enable) chain.push_back({"-setautoproxystate", "off"});
    plan.chains.push_back(std::move(chain));
  } else if (want.PAC.Enable != now.PAC.Enable) {
    plan.chains.push_back({{"-setautoproxystate", OnOff(want.PAC.Enable)}});
  }
  if (want.AutoDiscovery != now.AutoDiscovery)
    plan.chains.push_back({{"-setproxyautodiscovery", OnOff(want.AutoDiscovery)}});
  return plan;
}

}  // namespace

Status RestoreSnapshot(const Snapshot& snapshot, std::vector<std::string>* unfinished) {
  std::vector<std::string> notes;
  if (snapshot.Services.empty()) return {};
  Result<std::vector<std::string>> listed = ListServiceNames();
  if (!listed) {
    if (unfinished)
      for (const ServiceSettings& s : snapshot.Services) unfinished->push_back(s.Name);
    return std::unexpected(Error::Wrap("无法执行 networksetup 命令: ", std::move(listed.error())));
  }

  std::vector<const ServiceSettings*> wanted;
  std::vector<std::string> names;
  for (const ServiceSettings& s : snapshot.Services) {
    if (std::find(listed->begin(), listed->end(), s.Name) == listed->end()) {
      notes.push_back(fmt::format("服务 {} 已不存在", s.Name));
    } else if (!s.Error.empty()) {
      notes.push_back(fmt::format("服务 {} 的快照含有读取错误", s.Name));
    } else {
      wanted.push_back(&s);
      names.push_back(s.Name);
    }
  }

  // Every current setting first: what a failed read would give is not the
  // service's, and restoring against it could change what is right.
  const std::vector<ServiceSettings> current = ReadServiceSettings(names);
  for (const ServiceSettings& now : current) {
    if (now.Error.empty()) continue;
    if (unfinished) *unfinished = names;
    return Fail(now.Error);
  }

  std::vector<ServicePlan> plans;
  for (size_t i = 0; i < wanted.size(); ++i) {
    plans.push_back(Plan(*wanted[i], current[i]));
    notes.insert(notes.end(), plans.back().notes.begin(), plans.back().notes.end());
  }

  // Every chain of every service at once; all of them run to their end.
  std::vector<InvocationChain> chains;
  for (const ServicePlan& plan : plans)
    for (const Chain& chain : plan.chains) chains.push_back({plan.service, chain});
  const std::vector<std::optional<Error>> errors = execChains(chains);

  std::vector<std::string> failures;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (!errors[i]) continue;
    failures.push_back(errors[i]->text());
    if (unfinished && std::find(unfinished->begin(), unfinished->end(), chains[i].service) == unfinished->end())
      unfinished->push_back(chains[i].service);
  }
  if (failures.empty() && notes.empty()) return {};
  std::string text;
  for (const std::string& failure : failures) text += (text.empty() ? "" : "；") + failure;
  if (!notes.empty()) {
    text += (text.empty() ? "" : "；") + std::string("以下设置未恢复：");
    for (size_t i = 0; i < notes.size(); ++i) text += (i ? "，" : "") + notes[i];
  }
  return Fail(text);
}

}  // namespace corvane
