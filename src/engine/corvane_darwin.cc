// The engine over macOS's networksetup: discovery, reading the current
// settings, and applying or clearing them.
#include <fmt/format.h>

#include "base/text.h"
#include "engine/corvane.h"
#include "engine/process.h"
#include "engine/runner.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

constexpr const char* kTool = "networksetup";

Result<std::string> Capture(std::vector<std::string> args) {
  return RunProcess(kTool, args);
}

ProxyReading parseProxy(std::vector<std::string> run) {
  Result<std::string> output = Capture(std::move(run));
  if (!output) return {};
  return ParseProxyOutput(*output);
}

Result<std::vector<std::string>> ChooseServices(const std::string& device, bool onlyActive) {
  if (!device.empty()) return std::vector<std::string>{device};
  return getNetworkServices(onlyActive);
}

// A text that becomes a networksetup argument must not hold a NUL byte: the
// argument would end there, and the tool would act on a shorter service
// name or value than the one asked for. Checked before anything runs, so
// that nothing is half applied.
Status CheckArgumentText(std::string_view what, const std::string& text) {
  if (text.find('\0') == std::string::npos) return {};
  return Fail(fmt::format("{}含有 NUL 字符: {}", what, Quote(text)));
}

Status CheckDevice(const std::string& device) { return CheckArgumentText("网络服务名", device); }

Status Apply(const std::string& device, bool onlyActive, std::vector<ArgumentList> lists) {
  Result<std::vector<std::string>> services = ChooseServices(device, onlyActive);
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

Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive) {
  if (Status checked = CheckDevice(device); !checked) return std::unexpected(std::move(checked.error()));
  std::string service = device;
  if (service.empty()) {
    Result<std::vector<std::string>> services = getNetworkServices(onlyActive);
    if (!services) return std::unexpected(std::move(services.error()));
    service = services->front();
  }

  ProxyConfig config;
  if (Result<std::string> out = Capture({"-getautoproxyurl", service})) config.PAC = ParseAutoProxyOutput(*out);

  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"-getwebproxy", "http_server"},
      {"-getsecurewebproxy", "https_server"},
      {"-getsocksfirewallproxy", "socks_server"},
  };
  for (const auto& [option, kind] : kKinds) AddProxyReading(config.Proxy, kind, parseProxy({option, service}));

  if (Result<std::string> out = Capture({"-getproxybypassdomains", service}))
    config.Proxy.Bypass = ParseBypassOutput(*out, service);
  return config;
}

Status SetProxy(const std::string& server, const std::string& bypass, const std::string& device,
                bool onlyActive) {
  for (Status checked : {CheckArgumentText("代理地址", server), CheckArgumentText("绕过列表", bypass),
                         CheckDevice(device)})
    if (!checked) return checked;
  std::string address = server;
  std::string domains = bypass;
  if (address.empty() || domains.empty()) {
    Result<ProxyConfig> current = QueryProxySettings(device, onlyActive);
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
  for (std::string& value : Split(domains, ',')) bypassList.push_back(std::move(value));
  return Apply(device, onlyActive,
               {
                   {"-setautoproxystate", "off"},
                   {"-setproxyautodiscovery", "off"},
                   {"-setwebproxy", host, port},
                   {"-setsecurewebproxy", host, port},
                   {"-setsocksfirewallproxy", host, port},
                   std::move(bypassList),
               });
}

Status SetPac(const std::string& url, const std::string& device, bool onlyActive) {
  for (Status checked : {CheckArgumentText("PAC URL ", url), CheckDevice(device)})
    if (!checked) return checked;
  std::string pacUrl = url;
  if (pacUrl.empty()) {
    Result<ProxyConfig> current = QueryProxySettings(device, onlyActive);
    if (!current) return std::unexpected(std::move(current.error()));
    pacUrl = current->PAC.URL;
  }
  return Apply(device, onlyActive,
               {
                   {"-setwebproxystate", "off"},
                   {"-setsecurewebproxystate", "off"},
                   {"-setsocksfirewallproxystate", "off"},
                   {"-setautoproxyurl", pacUrl},
                   {"-setautoproxystate", "on"},
                   {"-setproxyautodiscovery", "on"},
               });
}

Status DisableProxy(const std::string& device, bool onlyActive) {
  if (Status checked = CheckDevice(device); !checked) return checked;
  return Apply(device, onlyActive,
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
