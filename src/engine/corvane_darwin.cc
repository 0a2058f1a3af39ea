// The engine over macOS's networksetup: discovery, reading the current
// settings, and applying or clearing them.
#include <fmt/format.h>

#include "base/text.h"
#include "engine/corvane.h"
#include "engine/networksetup.h"
#include "engine/runner.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

Result<std::string> Capture(const std::vector<std::string>& args) { return RunNetworksetup(args); }

// A text that becomes a networksetup argument must not hold a NUL byte: the
// argument would end there, and the tool would act on a shorter service
// name or value than the one asked for. Checked before anything runs, so
// that nothing is half applied.
Status CheckArgumentText(std::string_view what, const std::string& text) {
  if (text.find('\0') == std::string::npos) return {};
  return Fail(fmt::format("{}含有 NUL 字符: {}", what, Quote(text)));
}

Status CheckDevice(const std::string& device) { return CheckArgumentText("网络服务名", device); }

Status Apply(ServiceChoice& where, std::vector<ArgumentList> lists) {
  Result<std::vector<std::string>> services = ChooseServices(where);
  if (!services) return std::unexpected(std::move(services.error()));
  return execForServices(*services, std::make_shared<const std::vector<ArgumentList>>(std::move(lists)));
}

}  // namespace

Result<std::vector<std::string>> getNetworkServices(bool onlyActive, const InterfaceLister& interfaces) {
  InterfaceSnapshot snapshot;
  if (onlyActive) {
    Result<InterfaceSnapshot> listed = interfaces();
    if (!listed) return std::unexpected(Error::Wrap("无法获取网络接口: ", std::move(listed.error())));
    snapshot = std::move(*listed);
  }
  Result<std::string> output = Capture({"-listnetworkserviceorder"});
  if (!output) return std::unexpected(Error::Wrap("无法执行 networksetup 命令: ", std::move(output.error())));
  return ParseServiceOrder(*output, onlyActive, snapshot);
}

namespace {

// The five readings of one service in their order, each run waited for
// before the next starts. A failed reading leaves its part of the record
// empty, unless `required` names it: then it is the error. With
// `storedUrl`, PAC.URL is the URL the service keeps even while automatic
// configuration is off.
Result<ProxyConfig> ReadService(const std::string& service, unsigned required, bool storedUrl) {
  ProxyConfig config;
  static constexpr struct {
    SettingsReading reading;
    const char* option;
    const char* kind;  // the Servers key of a manual proxy
  } kReadings[] = {
      {kReadAutoProxy, "-getautoproxyurl", nullptr},
      {kReadWebProxy, "-getwebproxy", "http_server"},
      {kReadSecureWebProxy, "-getsecurewebproxy", "https_server"},
      {kReadSocksProxy, "-getsocksfirewallproxy", "socks_server"},
      {kReadBypass, "-getproxybypassdomains", nullptr},
  };
  for (const auto& r : kReadings) {
    const std::vector<std::string> args = {r.option, service};
    Result<std::string> out = Capture(args);
    if (!out) {
      if ((required & r.reading) == 0) continue;
      return std::unexpected(ReadFailure(args, std::move(out.error())));
    }
    if (r.reading == kReadAutoProxy) {
      config.PAC = storedUrl ? ParseStoredAutoProxy(*out) : ParseAutoProxyOutput(*out);
    } else if (r.reading == kReadBypass) {
      config.Proxy.Bypass = ParseBypassOutput(*out, service);
    } else {
      AddProxyReading(config.Proxy, r.kind, ParseProxyOutput(*out));
    }
  }
  return config;
}

Result<std::string> ServiceToRead(const std::string& device, bool onlyActive) {
  if (Status checked = CheckDevice(device); !checked) return std::unexpected(std::move(checked.error()));
  if (!device.empty()) return device;
  Result<std::vector<std::string>> services = getNetworkServices(onlyActive);
  if (!services) return std::unexpected(std::move(services.error()));
  return services->front();
}

}  // namespace

Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive) {
  Result<std::string> service = ServiceToRead(device, onlyActive);
  if (!service) return std::unexpected(std::move(service.error()));
  return ReadService(*service, 0, false);
}

Result<ProxyConfig> ReadCurrentSettings(const std::string& device, bool onlyActive, unsigned required) {
  Result<std::string> service = ServiceToRead(device, onlyActive);
  if (!service) return std::unexpected(std::move(service.error()));
  return ReadService(*service, required, true);
}

Status SetProxy(const std::string& server, const std::string& bypass, ServiceChoice where) {
  for (Status checked : {CheckArgumentText("代理地址", server), CheckArgumentText("绕过列表", bypass),
                         CheckDevice(where.device)})
    if (!checked) return checked;
  std::string address = server;
  std::string domains = bypass;
  if (address.empty() || domains.empty()) {
    Result<ProxyConfig> current =
        ReadCurrentSettings(where.device, where.onlyActive,
                            (address.empty() ? kReadWebProxy : 0u) | (domains.empty() ? kReadBypass : 0u));
    if (!current) return std::unexpected(std::move(current.error()));
    if (address.empty()) {
      auto it = current->Proxy.Servers.find("http_server");
      if (it != current->Proxy.Servers.end()) address = it->second;
    }
    if (domains.empty()) domains = current->Proxy.Bypass;
  }

  auto [host, port] = ParseServerString(address);
  if (host.empty() || port.empty()) return Fail(fmt::format("invalid proxy address: {}", address));

  ArgumentList bypassList = {"-setproxybypassdomains"};
  for (std::string& value : BypassValues(domains)) bypassList.push_back(std::move(value));
  return Apply(where,
               {
                   {"-setautoproxystate", "off"},
                   {"-setproxyautodiscovery", "off"},
                   {"-setwebproxy", host, port},
                   {"-setsecurewebproxy", host, port},
                   {"-setsocksfirewallproxy", host, port},
                   std::move(bypassList),
               });
}

Status SetPac(const std::string& url, ServiceChoice where) {
  for (Status checked : {CheckArgumentText("PAC URL ", url), CheckDevice(where.device)})
    if (!checked) return checked;
  std::string pacUrl = url;
  if (pacUrl.empty()) {
    Result<ProxyConfig> current = ReadCurrentSettings(where.device, where.onlyActive, kReadAutoProxy);
    if (!current) return std::unexpected(std::move(current.error()));
    pacUrl = current->PAC.URL;
    // Turning automatic configuration on with no URL would leave the
    // service with nothing to fetch.
    if (pacUrl.empty())
      return Fail(where.device.empty()
                      ? "未指定 PAC URL，当前设置中也没有 PAC URL"
                      : fmt::format("未指定 PAC URL，服务 {} 也没有已设置的 PAC URL", where.device));
  }
  return Apply(where,
               {
                   {"-setwebproxystate", "off"},
                   {"-setsecurewebproxystate", "off"},
                   {"-setsocksfirewallproxystate", "off"},
                   {"-setautoproxyurl", pacUrl},
                   {"-setautoproxystate", "on"},
                   {"-setproxyautodiscovery", "on"},
               });
}

Status DisableProxy(ServiceChoice where) {
  if (Status checked = CheckDevice(where.device); !checked) return checked;
  return Apply(where,
               {
                   {"-setautoproxystate", "off"},
                   {"-setproxyautodiscovery", "off"},
                   {"-setwebproxystate", "off"},
                   {"-setsecurewebproxystate", "off"},
                   {"-setsocksfirewallproxystate", "off"},
               });
}

Result<std::vector<std::string>> ListServiceNames() {
  Result<std::string> output = Capture({"-listallnetworkservices"});
  if (!output) return std::unexpected(std::move(output.error()));
  return ParseServiceNames(*output);
}

}  // namespace corvane
