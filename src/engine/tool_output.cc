#include "engine/tool_output.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"

namespace corvane {
namespace {

// A line may hold at most this many bytes before its line feed.
constexpr size_t kMaxLineBytes = 65535;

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

}  // namespace

Result<std::vector<std::string>> ParseServiceOrder(std::string_view output, bool onlyActive,
                                                   const InterfaceSnapshot& interfaces) {
  if (output.empty()) return Fail("networksetup 命令没有输出");
  Result<std::vector<std::string_view>> lines = ScanLines(output);
  if (!lines) return std::unexpected(Error::Wrap("扫描输出时出错: ", std::move(lines.error())));

  std::vector<std::string> names;
  for (size_t i = 0; i < lines->size(); ++i) {
    re2::StringPiece captured;
    if (!RE2::FullMatch((*lines)[i], ServicePattern(), &captured)) continue;
    std::string name(TrimSpace(std::string_view(captured.data(), captured.size())));
    // The next line, whatever it holds, belongs to this service.
    re2::StringPiece device;
    if (i + 1 < lines->size()) RE2::PartialMatch((*lines)[++i], DevicePattern(), &device);
    if (onlyActive && !HasActiveInterface(interfaces, std::string_view(device.data(), device.size()))) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return Fail("未找到活跃的网络服务");
  return names;
}

Result<std::vector<std::string>> ParseServiceNames(std::string_view output) {
  Result<std::vector<std::string_view>> lines = ScanLines(output);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::vector<std::string> names;
  // The first line is the heading about the disabled marker.
  for (size_t i = 1; i < lines->size(); ++i) {
    std::string_view name = (*lines)[i];
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

ProxyReading ParseProxyOutput(std::string_view output) {
  ProxyReading r;
  for (const std::string& piece : Split(TrimSpace(output), '\n')) {
    if (piece.starts_with("Enabled: Yes"))
      r.enabled = true;
    else if (piece.starts_with("Server: "))
      r.server = piece.substr(8);
    else if (piece.starts_with("Port: "))
      r.port = piece.substr(6);
    else if (piece.starts_with("Authenticated Proxy Enabled: "))
      r.authenticated = TrimSpace(std::string_view(piece).substr(29)) == "1";
  }
  return r;
}

void AddProxyReading(ProxyConfig::ManualProxy& proxy, const std::string& kind, const ProxyReading& reading) {
  if (!reading.enabled) return;
  proxy.Enable = true;
  if (std::string address = FormatServer(reading.server, reading.port); !address.empty())
    proxy.Servers[kind] = std::move(address);
}

ProxyConfig::AutoProxy ParseAutoProxyOutput(std::string_view output) {
  ProxyConfig::AutoProxy pac;
  if (output.find("Enabled: Yes") == std::string_view::npos) return pac;
  pac.Enable = true;
  for (const std::string& piece : Split(output, '\n')) {
    if (piece.starts_with("URL: ")) {
      pac.URL = piece.substr(5);
      break;
    }
  }
  return pac;
}

std::string ParseBypassOutput(std::string_view output, std::string_view service) {
  std::string bypass(TrimSpace(output));
  // The sentence is a message, not a domain: read as text it would come
  // back as a bypass domain on the next change.
  if (bypass == fmt::format("There aren't any bypass domains set on {}.", service)) return {};
  for (char& c : bypass)
    if (c == '\n') c = ',';
  return bypass;
}

ProxyConfig::AutoProxy ParseStoredAutoProxy(std::string_view output) {
  ProxyConfig::AutoProxy pac;
  bool url_seen = false;
  for (const std::string& piece : Split(output, '\n')) {
    std::string_view line = piece;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Enabled: Yes")) pac.Enable = true;
    if (!url_seen && line.starts_with("URL: ")) {
      url_seen = true;
      pac.URL = line.substr(5);
      if (pac.URL == "(null)") pac.URL.clear();
    }
  }
  return pac;
}

std::string_view ToolErrorLine(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.starts_with("** Error")) return line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace corvane
