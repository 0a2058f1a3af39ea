// The engine over macOS's networksetup: discovery, reading the current
// settings, and applying or clearing them.
#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/corvane.h"
#include "engine/process.h"
#include "engine/runner.h"

namespace corvane {
namespace {

constexpr const char* kTool = "networksetup";

// A line may hold at most this many bytes before its line feed.
constexpr size_t kMaxLineBytes = 65535;

Result<std::string> Capture(std::vector<std::string> args) {
  return RunProcess(kTool, args, Output::kCapture);
}

// The patterns work on bytes (Latin-1), so that whatever the tool prints,
// valid UTF-8 or not, is matched the same way.
const RE2& Pattern(const char* text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return *new RE2(text, options);  // built once and never destroyed
}

const RE2& ServicePattern() {
  static const RE2& re = Pattern(R"(^\(\d+\)\s*(.+)$)");
  return re;
}

const RE2& DevicePattern() {
  static const RE2& re = Pattern(R"(Device:\s*([^\s,)]+))");
  return re;
}

// Splits output into lines: a line feed ends a line, a carriage return
// before it is dropped, and the last line counts without a line feed.
Result<std::vector<std::string_view>> ScanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLineBytes) return Fail("token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// No interface has an empty name, so a service without a device never
// qualifies.
bool HasActiveInterface(const InterfaceSnapshot& interfaces, std::string_view device) {
  if (device.empty()) return false;
  for (const NetInterface& iface : interfaces)
    if (iface.Name == device && iface.Up && iface.Running && iface.Addresses > 0) return true;
  return false;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The parsing behind parseProxy, on the tool's output.
struct ProxyReading {
  bool enabled = false;
  std::string server, port;
};

ProxyReading ParseProxyOutput(std::string_view output) {
  ProxyReading r;
  for (const std::string& piece : Split(TrimSpace(output), '\n')) {
    if (StartsWith(piece, "Enabled: Yes"))
      r.enabled = true;
    else if (StartsWith(piece, "Server: "))
      r.server = piece.substr(8);
    else if (StartsWith(piece, "Port: "))
      r.port = piece.substr(6);
  }
  return r;
}

ProxyReading parseProxy(std::vector<std::string> run) {
  Result<std::string> output = Capture(std::move(run));
  if (!output) return {};
  return ParseProxyOutput(*output);
}

// The tool's sentence for a service without bypass domains. It is a message,
// not a domain: read as text it would come back as a bypass domain on the
// next change.
bool IsNoBypassMessage(std::string_view output, const std::string& service) {
  return TrimSpace(output) == "There aren't any bypass domains set on " + service + ".";
}

Result<std::vector<std::string>> ChooseServices(const std::string& device, bool onlyActive) {
  if (!device.empty()) return std::vector<std::string>{device};
  return getNetworkServices(onlyActive);
}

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
  if (output->empty()) return Fail("networksetup 命令没有输出");

  Result<std::vector<std::string_view>> lines = ScanLines(*output);
  if (!lines) return std::unexpected(Error::Wrap("扫描输出时出错: ", std::move(lines.error())));

  std::vector<std::string> names;
  for (size_t i = 0; i < lines->size(); ++i) {
    re2::StringPiece captured;
    if (!RE2::FullMatch((*lines)[i], ServicePattern(), &captured)) continue;
    std::string name(TrimSpace(std::string_view(captured.data(), captured.size())));
    // The next line, whatever it holds, belongs to this service.
    re2::StringPiece device;
    if (i + 1 < lines->size()) RE2::PartialMatch((*lines)[++i], DevicePattern(), &device);
    if (onlyActive && !HasActiveInterface(snapshot, std::string_view(device.data(), device.size()))) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return Fail("未找到活跃的网络服务");
  return names;
}

Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive) {
  std::string service = device;
  if (service.empty()) {
    Result<std::vector<std::string>> services = getNetworkServices(onlyActive);
    if (!services) return std::unexpected(std::move(services.error()));
    service = services->front();
  }

  ProxyConfig config;
  if (Result<std::string> out = Capture({"-getautoproxyurl", service});
      out && out->find("Enabled: Yes") != std::string::npos) {
    config.PAC.Enable = true;
    for (const std::string& piece : Split(*out, '\n')) {
      if (StartsWith(piece, "URL: ")) {
        config.PAC.URL = piece.substr(5);
        break;
      }
    }
  }

  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"-getwebproxy", "http_server"},
      {"-getsecurewebproxy", "https_server"},
      {"-getsocksfirewallproxy", "socks_server"},
  };
  for (const auto& [option, key] : kKinds) {
    ProxyReading r = parseProxy({option, service});
    if (!r.enabled) continue;
    config.Proxy.Enable = true;
    if (std::string address = FormatServer(r.server, r.port); !address.empty())
      config.Proxy.Servers[key] = std::move(address);
  }

  if (Result<std::string> out = Capture({"-getproxybypassdomains", service});
      out && !IsNoBypassMessage(*out, service)) {
    std::string bypass(TrimSpace(*out));
    for (char& c : bypass)
      if (c == '\n') c = ',';
    config.Proxy.Bypass = std::move(bypass);
  }
  return config;
}

Status SetProxy(const std::string& server, const std::string& bypass, const std::string& device,
                bool onlyActive) {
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
  std::vector<std::string> names;
  Result<std::vector<std::string_view>> lines = ScanLines(*output);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // The first line is the heading about the disabled marker.
  for (size_t i = 1; i < lines->size(); ++i) {
    std::string_view name = (*lines)[i];
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

}  // namespace corvane
