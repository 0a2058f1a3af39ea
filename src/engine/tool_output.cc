#include "engine/proxy_address.h"
#include "engine/tool_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace corvane {
namespace {

// A line may hold at most this many bytes before its line feed.
constexpr size_t kMaxLineBytes = 65535;

// The two line shapes of the listing are read byte by byte, whatever the
// tool prints, valid UTF-8 or not. White space here is what the listing's
// separators are made of: blank, tab, line feed, form feed, carriage return
// (not the Unicode white space that TrimSpace removes).
bool IsListingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t SkipListingSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsListingSpace(s[pos])) ++pos;
  return pos;
}

// A service line: "(", one or more ASCII digits, ")", optional white space,
// then at least one byte that is no line feed. Gives what follows the white
// space; when only white space follows, its last byte (which the caller's
// trimming removes).
std::optional<std::string_view> ServiceLineName(std::string_view line) {
  if (line.empty() || line[0] != '(') return std::nullopt;
  size_t pos = 1;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  if (pos == 1 || pos == line.size() || line[pos] != ')') return std::nullopt;
  std::string_view rest = line.substr(pos + 1);
  if (rest.empty()) return std::nullopt;
  rest.remove_prefix(std::min(SkipListingSpace(rest, 0), rest.size() - 1));
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return rest;
}

// The name on a service line as the tool wrote it: everything after the
// parenthesis and the one blank that follows it, byte for byte, blanks at
// its ends included, since networksetup knows a service only by its exact
// name (names with a trailing blank exist). A line with only white space
// after the parenthesis names the empty service.
std::string ListedName(std::string_view line) {
  std::string_view rest = line.substr(line.find(')') + 1);
  if (SkipListingSpace(rest, 0) == rest.size()) return {};
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return std::string(rest);
}

// The device of a device line: after the first "Device:" that is followed,
// past optional white space, by a byte that is neither white space, a comma
// nor a closing parenthesis, the run of such bytes. Empty when there is none.
std::string_view DeviceLineDevice(std::string_view line) {
  constexpr std::string_view kKey = "Device:";
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t begin = SkipListingSpace(line, at + kKey.size());
    size_t end = begin;
    while (end < line.size() && !IsListingSpace(line[end]) && line[end] != ',' && line[end] != ')') ++end;
    if (end > begin) return line.substr(begin, end - begin);
  }
  return {};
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

Result<std::vector<std::string>> ParseServiceOrder(std::string_view output, bool only_active,
                                                   const InterfaceSnapshot& interfaces) {
  if (output.empty()) return Fail("networksetup 命令没有输出");
  Result<std::vector<std::string_view>> lines = ScanLines(output);
  if (!lines) return std::unexpected(Error::Wrap("扫描输出时出错: ", std::move(lines.error())));

  std::vector<std::string> names;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (!ServiceLineName((*lines)[i])) continue;
    std::string name = ListedName((*lines)[i]);
    // The next line, whatever it holds, belongs to this service.
    std::string_view device;
    if (i + 1 < lines->size()) device = DeviceLineDevice((*lines)[++i]);
    if (only_active && !HasActiveInterface(interfaces, device)) continue;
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

namespace {

// The rest of the first piece of the whole output, split at line feeds and
// untrimmed, that begins with "URL: ".
std::string UrlLine(std::string_view output) {
  for (const std::string& piece : Split(output, '\n'))
    if (piece.starts_with("URL: ")) return piece.substr(5);
  return {};
}

}  // namespace

ProxyConfig::AutoProxy ParseAutoProxyOutput(std::string_view output) {
  ProxyConfig::AutoProxy pac;
  if (output.find("Enabled: Yes") == std::string_view::npos) return pac;
  pac.Enable = true;
  pac.URL = UrlLine(output);
  return pac;
}

std::string ParseStoredPacUrl(std::string_view output) {
  std::string url = UrlLine(output);
  // The tool's word for a URL that was never set.
  if (url == "(null)") url.clear();
  return url;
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
  ProxyConfig::AutoProxy pac = ParseAutoProxyOutput(output);
  pac.URL = ParseStoredPacUrl(output);
  return pac;
}

std::string_view ToolErrorLine(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = TrimSpace(output.substr(0, end));
    if (line.starts_with("** Error")) return line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return {};
}

Status JudgeToolRun(std::string_view output, int exit_status, const Status& exited) {
  const std::string_view line = ToolErrorLine(output);
  if (exited && line.empty()) return {};
  Error error = line.empty() ? exited.error()
                             : Error(exited ? std::string(line) : exited.error().text() + ": " + std::string(line));
  // networksetup's status for "** Error: Command requires admin privileges."
  constexpr int kNeedsAdmin = 14;
  if (exit_status == kNeedsAdmin)
    return std::unexpected(Error::Wrap(
        "修改代理设置需要管理员权限，请用 sudo 运行 corvane，或改用以 root 身份运行的 corvane server: ",
        std::move(error)));
  return std::unexpected(std::move(error));
}

}  // namespace corvane
