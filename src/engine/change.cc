#include "engine/proxy_address.h"
#include "engine/change.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/networksetup.h"

namespace corvane {
namespace {

using Kind = ChangeRequest::Kind;

// A text that becomes a networksetup argument must not hold a NUL byte: the
// argument would end there, and the tool would act on a shorter service
// name or value than the one asked for. Checked before anything runs, so
// that nothing is half applied.
Status CheckArgumentText(std::string_view what, const std::string& text) {
  if (text.find('\0') == std::string::npos) return {};
  return Fail(fmt::format("{}含有 NUL 字符: {}", what, Quote(text)));
}

Status Validate(const ChangeRequest& r) {
  for (Status checked : {CheckArgumentText("代理地址", r.server), CheckArgumentText("绕过列表", r.bypass),
                         CheckArgumentText("PAC URL ", r.url), CheckArgumentText("网络服务名", r.device)})
    if (!checked) return checked;
  if (r.kind == Kind::kProxy && !r.server.empty()) {
    // Refused before anything runs; an empty server is checked once the
    // current one is known.
    auto [host, port] = ParseServerString(r.server);
    if (host.empty() || port.empty()) return Fail(fmt::format("invalid proxy address: {}", r.server));
  }
  return {};
}

// The fields of the first service that give a missing value.
FieldSet DefaultFields(const ChangeRequest& r) {
  if (r.kind == Kind::kProxy)
    return (r.server.empty() ? Bit(Field::kWeb) : 0) | (r.bypass.empty() ? Bit(Field::kBypass) : 0);
  if (r.kind == Kind::kPac && r.url.empty()) return Bit(Field::kPac);
  return 0;
}

// What a restore puts back: the wanted services the machine still lists,
// and notes for the others.
struct RestoreChoice {
  std::vector<std::string> services;
  std::vector<std::size_t> wanted;  // index into request.want, per service
  std::vector<std::string> notes;
};

Result<RestoreChoice> ChooseRestored(const Engine& engine, const ChangeRequest& r) {
  RestoreChoice choice;
  if (r.want.empty()) return choice;
  Result<std::vector<std::string>> listed = ListServiceNames(engine);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (std::size_t i = 0; i < r.want.size(); ++i) {
    const ServiceSettings& s = r.want[i];
    if (std::find(listed->begin(), listed->end(), s.Name) == listed->end()) {
      choice.notes.push_back(fmt::format("服务 {} 已不存在", s.Name));
    } else if (!s.Error.empty()) {
      choice.notes.push_back(fmt::format("服务 {} 的快照含有读取错误", s.Name));
    } else {
      choice.services.push_back(s.Name);
      choice.wanted.push_back(i);
    }
  }
  return choice;
}

// A restore's one text: every failure, then what was not put back.
Status RestoreResult(const std::vector<std::string>& failures, const std::vector<std::string>& notes) {
  if (failures.empty() && notes.empty()) return {};
  std::string text;
  for (const std::string& failure : failures) text += (text.empty() ? "" : "；") + failure;
  if (!notes.empty()) text += (text.empty() ? "" : "；") + UnrestoredText(notes);
  return Fail(text);
}

}  // namespace

std::string UnrestoredText(const std::vector<std::string>& notes) {
  std::string text = "以下设置未恢复：";
  for (std::size_t i = 0; i < notes.size(); ++i) text += (i ? "，" : "") + notes[i];
  return text;
}

ChangeRequest ChangeRequest::Proxy(std::string server, std::string bypass, std::string device, bool only_active) {
  ChangeRequest r;
  r.kind = Kind::kProxy;
  r.server = std::move(server);
  r.bypass = std::move(bypass);
  r.device = std::move(device);
  r.only_active = only_active;
  return r;
}

ChangeRequest ChangeRequest::Pac(std::string url, std::string device, bool only_active) {
  ChangeRequest r;
  r.kind = Kind::kPac;
  r.url = std::move(url);
  r.device = std::move(device);
  r.only_active = only_active;
  return r;
}

ChangeRequest ChangeRequest::Disable(std::string device, bool only_active) {
  ChangeRequest r;
  r.kind = Kind::kDisable;
  r.device = std::move(device);
  r.only_active = only_active;
  return r;
}

ChangeRequest ChangeRequest::Restore(std::vector<ServiceSettings> want) {
  ChangeRequest r;
  r.kind = Kind::kRestore;
  r.want = std::move(want);
  return r;
}

Status RunChange(const Engine& engine, const ChangeRequest& request, RunMode mode, ChangeRecorder* recorder,
                 std::vector<std::string>* notes) {
  const bool recorded = mode == RunMode::kRecorded || request.kind == Kind::kRestore;
  if (recorder && mode != RunMode::kRecorded) return Fail("a recorded change must run as one");
  if (Status valid = Validate(request); !valid) return valid;

  // The services, chosen once.
  PreparedChange change;
  RestoreChoice restored;
  if (request.kind == Kind::kRestore) {
    Result<RestoreChoice> chosen = ChooseRestored(engine, request);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    restored = std::move(*chosen);
    change.services = restored.services;
  } else if (!request.device.empty()) {
    change.services = {request.device};
  } else {
    Result<std::vector<std::string>> found = getNetworkServices(engine, request.only_active);
    if (!found) return std::unexpected(std::move(found.error()));
    change.services = std::move(*found);
  }
  if (recorder) recorder->Begin(change.services);

  // One round of reads: every field of every service when the change is
  // recorded or restores, else only what gives a missing value.
  const FieldSet defaults = DefaultFields(request);
  if (recorded) {
    change.before = ReadServices(engine, change.services, kEveryField);
    for (const ServiceReading& reading : change.before)
      for (const std::optional<Error>& failed : reading.failed)
        if (failed) return std::unexpected(*failed);
  } else if (defaults != 0 && !change.services.empty()) {
    change.before = ReadServices(engine, {change.services.front()}, defaults);
    for (Field field : kAllFields)
      if ((defaults & Bit(field)) && change.before.front().Failure(field))
        return std::unexpected(*change.before.front().Failure(field));
  }
  auto now = [&](std::size_t i) {
    if (i < change.before.size()) return change.before[i].settings;
    ServiceSettings s;
    s.Name = change.services[i];
    return s;
  };

  // The missing values, from the first service, and the plans.
  switch (request.kind) {
    case Kind::kProxy: {
      std::string address = request.server;
      std::string domains = request.bypass;
      if (!change.before.empty()) {
        const ProxyConfig& first = change.before.front().status;
        if (address.empty()) {
          auto it = first.Proxy.Servers.find("http_server");
          if (it != first.Proxy.Servers.end()) address = it->second;
        }
        if (domains.empty()) domains = first.Proxy.Bypass;
      }
      auto [host, port] = ParseServerString(address);
      if (host.empty() || port.empty()) return Fail(fmt::format("invalid proxy address: {}", address));
      const std::vector<std::string> values = BypassValues(domains);
      for (std::size_t i = 0; i < change.services.size(); ++i)
        change.plans.push_back(PlanProxy(now(i), host, port, values));
      break;
    }
    case Kind::kPac: {
      std::string url = request.url;
      if (url.empty()) {
        url = change.before.front().settings.PAC.URL;
        // Turning automatic configuration on with no URL would leave the
        // service with nothing to fetch.
        if (url.empty())
          return Fail(request.device.empty()
                          ? "未指定 PAC URL，当前设置中也没有 PAC URL"
                          : fmt::format("未指定 PAC URL，服务 {} 也没有已设置的 PAC URL", request.device));
      }
      for (std::size_t i = 0; i < change.services.size(); ++i) change.plans.push_back(PlanPac(now(i), url));
      break;
    }
    case Kind::kDisable:
      for (std::size_t i = 0; i < change.services.size(); ++i) change.plans.push_back(PlanDisable(now(i)));
      break;
    case Kind::kRestore:
      for (std::size_t i = 0; i < change.services.size(); ++i) {
        const std::size_t w = restored.wanted[i];
        const ServiceSettings current = now(i);
        FieldSet fields = w < request.fields.size() ? request.fields[w] : kEveryField;
        if (request.still_ours)
          for (Field field : kAllFields)
            if ((fields & Bit(field)) && !request.still_ours(current, field)) fields &= ~Bit(field);
        ServicePlan plan = PlanRestore(request.want[w], current, fields);
        restored.notes.insert(restored.notes.end(), plan.notes.begin(), plan.notes.end());
        change.plans.push_back(std::move(plan));
      }
      break;
  }

  if (recorder)
    if (Status allowed = recorder->BeforeRun(change); !allowed) return allowed;

  // Every chain of every service at once.
  std::vector<InvocationChain> chains;
  std::vector<const std::string*> service_of;
  for (const ServicePlan& plan : change.plans) {
    for (const InvocationChain& chain : plan.chains) {
      chains.push_back(chain);
      service_of.push_back(&plan.service);
    }
  }
  RunOutcome outcome = engine.runner->Run(chains, recorded ? RunUntil::kAllEnded : RunUntil::kFirstFailure);
  if (recorder) recorder->AfterRun(change, outcome);

  // The failed step of a chain is the one after those that succeeded.
  auto failure = [&](std::size_t c) {
    const ChainOutcome& done = outcome.chains[c];
    return InvocationFailure(chains[c][done.outputs.size()], *service_of[c], *done.failure);
  };
  if (request.kind == Kind::kRestore) {
    std::vector<std::string> failures;
    for (std::size_t c = 0; c < chains.size(); ++c)
      if (outcome.chains[c].failure) failures.push_back(failure(c).text());
    if (notes) {
      *notes = std::move(restored.notes);
      return RestoreResult(failures, {});
    }
    return RestoreResult(failures, restored.notes);
  }
  if (outcome.first_failed) return std::unexpected(failure(*outcome.first_failed));
  return {};
}

}  // namespace corvane
