// Reading the current settings from what networksetup printed, and the
// settings record's JSON form: the five outputs of one reading become a
// ProxyConfig the way the engine builds it, which must keep the record's
// invariants and come back unchanged from its JSON (both renderings). The
// address helpers (cleanOutput, FormatServer, ParseServerString) are
// checked on the texts along the way.
//
// Input: fields separated by NUL bytes: the service name, then the outputs
// of -getautoproxyurl, -getwebproxy, -getsecurewebproxy,
// -getsocksfirewallproxy and -getproxybypassdomains. A missing field is a
// run that failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/proxy_address.h"
#include "engine/proxy_config.h"
#include "engine/tool_output.h"
#include "fuzz_support.h"

namespace corvane {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kKinds[] = {"http_server", "https_server", "socks_server"};

// `text` as it reads back from our JSON: each byte that is not part of
// valid UTF-8 becomes U+FFFD.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned c = b(0);
    size_t n = 0;
    const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
    else if (c == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    else if (c == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void CheckCleanOutput(std::string_view text) {
  const std::string clean = cleanOutput(text);
  FUZZ_CHECK(TrimSpace(clean) == clean, clean);
  FUZZ_CHECK(text.find(clean) != std::string_view::npos, clean);
}

void CheckAddress(std::string_view host, std::string_view port) {
  CheckCleanOutput(host);
  CheckCleanOutput(port);
  const std::string h = cleanOutput(host), p = cleanOutput(port);
  const std::string address = FormatServer(host, port);
  if (h.empty() || p.empty() || p == "0") {
    FUZZ_CHECK(address.empty(), address);
    return;
  }
  FUZZ_CHECK(address == h + ":" + p, address);
  // The address splits back into what made it, unless the port has a colon.
  const auto [back_host, back_port] = ParseServerString(address);
  if (p.find(':') == std::string::npos) FUZZ_CHECK(back_host == h && back_port == p, address);
}

void CheckParseServerString(std::string_view server) {
  const auto [host, port] = ParseServerString(server);
  if (server.find(':') == std::string_view::npos) {
    FUZZ_CHECK(host.empty() && port.empty(), host + " " + port);
    return;
  }
  FUZZ_CHECK(host + ":" + port == server, host + " " + port);
  FUZZ_CHECK(port.find(':') == std::string::npos, port);
}

void CheckRecord(const ProxyConfig& config) {
  FUZZ_CHECK(!config.Proxy.SameForAll, "same_for_all");
  for (const auto& [kind, address] : config.Proxy.Servers) {
    FUZZ_CHECK(std::ranges::find(kKinds, kind) != std::end(kKinds), kind);
    FUZZ_CHECK(config.Proxy.Enable, kind);
    FUZZ_CHECK(address.size() >= 3 && address.find(':') != std::string::npos, address);  // host:port
    FUZZ_CHECK(TrimSpace(address) == address && address.find('\n') == std::string::npos, address);
  }
  FUZZ_CHECK(config.PAC.Enable || config.PAC.URL.empty(), config.PAC.URL);
  FUZZ_CHECK(config.PAC.URL.find('\n') == std::string::npos, config.PAC.URL);
  const std::string& bypass = config.Proxy.Bypass;
  FUZZ_CHECK(TrimSpace(bypass) == bypass && bypass.find('\n') == std::string::npos, bypass);
}

std::vector<std::string> Keys(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The JSON parses back to the record, in the documented shape.
void CheckJson(const ProxyConfig& config) {
  const std::string compact = ToJson(config, JsonWriter::Style::kCompact);
  const std::string indented = ToJson(config, JsonWriter::Style::kIndented);
  // HTML-significant characters and the two line separators are escaped.
  FUZZ_CHECK(compact.find_first_of("<>&") == std::string::npos, compact);
  FUZZ_CHECK(compact.find("\xE2\x80\xA8") == std::string::npos && compact.find("\xE2\x80\xA9") == std::string::npos,
             compact);

  const OrderedJson json = OrderedJson::parse(compact, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!json.is_discarded(), compact);
  FUZZ_CHECK(Keys(json) == (std::vector<std::string>{"proxy", "pac"}), compact);
  const OrderedJson& proxy = json["proxy"];
  const OrderedJson& pac = json["pac"];
  FUZZ_CHECK(Keys(proxy) == (std::vector<std::string>{"enable", "same_for_all", "servers", "bypass"}), compact);
  FUZZ_CHECK(Keys(pac) == (std::vector<std::string>{"enable", "url"}), compact);
  FUZZ_CHECK(proxy["enable"] == config.Proxy.Enable && proxy["same_for_all"] == config.Proxy.SameForAll, compact);
  FUZZ_CHECK(proxy["bypass"] == ValidUtf8(config.Proxy.Bypass), compact);
  FUZZ_CHECK(pac["enable"] == config.PAC.Enable && pac["url"] == ValidUtf8(config.PAC.URL), compact);
  const OrderedJson& servers = proxy["servers"];
  FUZZ_CHECK(servers.is_object() && servers.size() == config.Proxy.Servers.size(), compact);
  auto it = servers.begin();
  for (const auto& [kind, address] : config.Proxy.Servers) {  // in byte order
    FUZZ_CHECK(it.key() == kind && it.value() == ValidUtf8(address), compact);
    ++it;
  }

  // The indented form: the same value, one member a line, an empty map as {}.
  const OrderedJson again = OrderedJson::parse(indented, nullptr, false);
  FUZZ_CHECK(again == json, indented);
  const size_t servers_lines = config.Proxy.Servers.empty() ? 0 : config.Proxy.Servers.size() + 1;
  FUZZ_CHECK(static_cast<size_t>(std::ranges::count(indented, '\n')) + 1 == 12 + servers_lines, indented);
  FUZZ_CHECK(!indented.ends_with('\n'), indented);
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::vector<std::string_view> fields =
      fuzz::SplitFields(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const auto field = [&](size_t i) -> const std::string_view* { return i < fields.size() ? &fields[i] : nullptr; };
  const std::string service(field(0) ? *field(0) : "Wi-Fi");

  ProxyConfig config;
  if (const auto* out = field(1)) config.PAC = ParseAutoProxyOutput(*out);
  for (size_t k = 0; k < 3; ++k) {
    const auto* out = field(2 + k);
    if (!out) continue;
    const ProxyReading reading = ParseProxyOutput(*out);
    FUZZ_CHECK(reading.server.find('\n') == std::string::npos && reading.port.find('\n') == std::string::npos,
               reading.server + " " + reading.port);
    FUZZ_CHECK(!reading.enabled || out->find("Enabled: Yes") != std::string_view::npos, *out);
    CheckAddress(reading.server, reading.port);
    AddProxyReading(config.Proxy, kKinds[k], reading);
  }
  if (const auto* out = field(5)) config.Proxy.Bypass = ParseBypassOutput(*out, service);
  CheckRecord(config);
  CheckJson(config);
  for (const auto& [kind, address] : config.Proxy.Servers) CheckParseServerString(address);
  for (std::string_view f : fields) CheckParseServerString(f);
  return 0;
}
