/*
 * Reads proxy settings by running the tool's query commands and parsing what they print. Service
 * names come from a listing or from the caller; ReadServices then queues one invocation per
 * service and field, runs them as a batch and feeds each output to ParseField. Two records are
 * filled side by side, the detailed settings and the status record. A failed listing ends the
 * call, while a failed field read is noted in that service's reading and the others go on.
 */
#include "engine/proxy_address.h"
#include "engine/read.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/networksetup.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

// A manual proxy kind as the tool prints it. A port that is no number from
// 0 to 65535 fails the read (the tool never prints one).
Result<KindSettings> ParseKind(std::string_view output) {
  const ProxyReading r = ParseProxyOutput(output);
  KindSettings kind{r.enabled, r.server, 0, r.authenticated};
  // A missing port is no failure and leaves Port at 0; "8080" gives 8080, and "80a" fails because
  // from_chars stops before the end.
  const std::string port = cleanOutput(r.port);
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), kind.Port);
    if (ec != std::errc() || end != port.data() + port.size() || kind.Port < 0 || kind.Port > 65535)
      return Fail(fmt::format("端口不是 0 到 65535 的整数: {}", Quote(port)));
  }
  return kind;
}

const char* StatusKey(Field field) {
  return field == Field::kWeb ? "http_server" : field == Field::kSecureWeb ? "https_server" : "socks_server";
}

// Takes one read's output apart into its field of `s`, and into the status
// record.
Status ParseField(Field field, std::string_view output, ServiceSettings& s, ProxyConfig& status) {
  // The status record is filled first, by its own switch, so a port that ParseKind refuses below
  // still leaves the printed reading there.
  switch (field) {
    case Field::kWeb:
    case Field::kSecureWeb:
    case Field::kSocks:
      AddProxyReading(status.Proxy, StatusKey(field), ParseProxyOutput(output));
      break;
    case Field::kBypass:
      status.Proxy.Bypass = ParseBypassOutput(output, s.Name);
      break;
    case Field::kPac:
      status.PAC = ParseAutoProxyOutput(output);
      break;
    case Field::kAutoDiscovery:
      break;
  }
  switch (field) {
    case Field::kWeb:
    case Field::kSecureWeb:
    case Field::kSocks: {
      Result<KindSettings> kind = ParseKind(output);
      if (!kind) return std::unexpected(std::move(kind.error()));
      KindOf(s, field) = std::move(*kind);
      return {};
    }
    case Field::kBypass:
      // Empty entries stay: they are part of the list as the tool keeps it.
      if (std::string joined = ParseBypassOutput(output, s.Name); !joined.empty()) s.Bypass = Split(joined, ',');
      return {};
    case Field::kPac: {
      s.PAC = ParseStoredAutoProxy(output);
      return {};
    }
    case Field::kAutoDiscovery:
      // Output without this exact text counts as off rather than as a failure.
      s.AutoDiscovery = output.find("Auto Proxy Discovery: On") != std::string_view::npos;
      return {};
  }
  return {};
}

}  // namespace

Engine ProcessEngine(std::chrono::milliseconds limit) { return Engine{NewProcessRunner(limit), ListInterfaces}; }

Result<std::vector<std::string>> getNetworkServices(const Engine& engine, bool only_active) {
  InterfaceSnapshot snapshot;
  // The interfaces are listed only when active services are asked for; otherwise the parser gets
  // an empty snapshot.
  if (only_active) {
    Result<InterfaceSnapshot> listed = engine.interfaces();
    if (!listed) return std::unexpected(Error::Wrap("无法获取网络接口: ", std::move(listed.error())));
    snapshot = std::move(*listed);
  }
  Result<std::string> output = RunOne(*engine.runner, {"-listnetworkserviceorder"});
  if (!output) return std::unexpected(ListingFailure(std::move(output.error())));
  return ParseServiceOrder(*output, only_active, snapshot);
}

Result<std::vector<std::string>> ListServiceNames(const Engine& engine) {
  Result<std::string> output = RunOne(*engine.runner, {"-listallnetworkservices"});
  if (!output) return std::unexpected(ListingFailure(std::move(output.error())));
  Result<std::vector<std::string>> names = ParseServiceNames(*output);
  if (!names) return std::unexpected(ListingFailure(std::move(names.error())));
  return names;
}

std::vector<ServiceReading> ReadServices(const Engine& engine, const std::vector<std::string>& services,
                                         FieldSet fields) {
  struct Read {
    std::size_t service;
    Field field;
  };
  // reads[r], chains[r] and outcome.chains[r] describe the same query, so the first two must grow
  // together and the runner must keep the order of the chains. With two services and two fields,
  // index 2 is the second service's first field.
  std::vector<Read> reads;
  std::vector<InvocationChain> chains;
  for (std::size_t i = 0; i < services.size(); ++i) {
    for (const FieldOptions& o : kFieldOptions) {
      if ((fields & Bit(o.field)) == 0) continue;
      reads.push_back({i, o.field});
      chains.push_back({{o.get, services[i]}});
    }
  }
  RunOutcome outcome = engine.runner->Run(chains, RunUntil::kAllEnded);

  std::vector<ServiceReading> readings(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) readings[i].settings.Name = services[i];
  for (std::size_t r = 0; r < reads.size(); ++r) {
    ServiceReading& reading = readings[reads[r].service];
    ChainOutcome& done = outcome.chains[r];
    std::optional<Error> failure;
    // The empty check guards the front() below; a run that reports neither an error nor an output
    // becomes a failure of its own.
    if (done.failure || done.outputs.empty()) {
      failure = ReadFailure(chains[r].front(), done.failure ? std::move(*done.failure) : Error("no outcome"));
    } else if (Status parsed = ParseField(reads[r].field, done.outputs.front(), reading.settings, reading.status);
               !parsed) {
      failure = Error::Wrap(fmt::format("networksetup {} 的输出有误，服务 {}: ", chains[r].front().front(),
                                        reading.settings.Name),
                            std::move(parsed.error()));
    }
    if (!failure) continue;
    // Error keeps the text of the first failed field, while failed holds each one by field; the
    // text is taken before failure is moved away.
    if (reading.settings.Error.empty()) reading.settings.Error = failure->text();
    reading.failed[static_cast<int>(reads[r].field)] = std::move(failure);
  }
  return readings;
}

Result<ProxyConfig> QueryProxySettings(const Engine& engine, const std::string& device, bool only_active) {
  std::string service = device;
  // Refused here because this function does not pass on the failures of single reads, and
  // StartChild would turn such an argument down.
  if (service.find('\0') != std::string::npos)
    return Fail(fmt::format("网络服务名含有 NUL 字符: {}", Quote(service)));
  if (service.empty()) {
    Result<std::vector<std::string>> services = getNetworkServices(engine, only_active);
    if (!services) return std::unexpected(std::move(services.error()));
    service = services->front();
  }
  // Discovery has no place in ProxyConfig, so its query is skipped.
  const FieldSet kStatusFields = kEveryField & ~Bit(Field::kAutoDiscovery);
  return ReadServices(engine, {service}, kStatusFields).front().status;
}

Result<Snapshot> QueryAllServices(const Engine& engine) {
  Result<std::vector<std::string>> names = ListServiceNames(engine);
  if (!names) return std::unexpected(std::move(names.error()));
  Snapshot all;
  // A service that could not be read fully still enters the snapshot, with its Error set; only a
  // failed listing fails the whole call.
  for (ServiceReading& reading : ReadServices(engine, *names, kEveryField))
    all.Services.push_back(std::move(reading.settings));
  return all;
}

}  // namespace corvane
