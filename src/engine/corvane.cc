// The portable pieces of the engine: the settings record's JSON form, the
// address helpers, and the operations on the real machine.
#include "engine/corvane.h"

#include "base/text.h"
#include "engine/change.h"
#include "engine/read.h"

namespace corvane {

std::string ToJson(const ProxyConfig& config, JsonWriter::Style style) {
  JsonWriter w(style);
  w.BeginObject();
  w.Key("proxy");
  w.BeginObject();
  w.Key("enable");
  w.Bool(config.Proxy.Enable);
  w.Key("same_for_all");
  w.Bool(config.Proxy.SameForAll);
  w.Key("servers");
  w.BeginObject();
  for (const auto& [kind, address] : config.Proxy.Servers) {  // std::map: byte order
    w.Key(kind);
    w.String(address);
  }
  w.EndObject();
  w.Key("bypass");
  w.String(config.Proxy.Bypass);
  w.EndObject();
  w.Key("pac");
  WritePacValue(w, config.PAC.Enable, config.PAC.URL);
  w.EndObject();
  return w.Take();
}

void WritePacValue(JsonWriter& w, bool enable, std::string_view url) {
  w.BeginObject();
  w.Key("enable");
  w.Bool(enable);
  w.Key("url");
  w.String(url);
  w.EndObject();
}

std::string cleanOutput(std::string_view text) {
  constexpr std::string_view kCut = "'[]\" \n";
  const size_t first = text.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kCut) - first + 1);
  return std::string(TrimSpace(text));
}

std::string FormatServer(std::string_view host, std::string_view port) {
  const std::string h = cleanOutput(host);
  const std::string p = cleanOutput(port);
  if (h.empty() || p.empty() || p == "0") return {};
  return h + ":" + p;
}

std::pair<std::string, std::string> ParseServerString(std::string_view server) {
  const size_t colon = server.rfind(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(server.substr(0, colon)), std::string(server.substr(colon + 1))};
}

std::vector<std::string> BypassValues(std::string_view bypass) {
  std::vector<std::string> values;
  for (const std::string& element : Split(bypass, ','))
    if (std::string_view domain = TrimSpace(element); !domain.empty()) values.emplace_back(domain);
  return BypassArguments(std::move(values));
}

std::vector<std::string> BypassArguments(std::vector<std::string> domains) {
  // No argument at all is an error to the tool; "Empty" is its documented
  // way to clear the list.
  if (domains.empty()) domains.emplace_back("Empty");
  return domains;
}

Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive) {
  return QueryProxySettings(ProcessEngine(), device, onlyActive);
}

Status SetProxy(const std::string& server, const std::string& bypass, const std::string& device,
                bool onlyActive) {
  return RunChange(ProcessEngine(), ChangeRequest::Proxy(server, bypass, device, onlyActive));
}

Status SetPac(const std::string& url, const std::string& device, bool onlyActive) {
  return RunChange(ProcessEngine(), ChangeRequest::Pac(url, device, onlyActive));
}

Status DisableProxy(const std::string& device, bool onlyActive) {
  return RunChange(ProcessEngine(), ChangeRequest::Disable(device, onlyActive));
}

}  // namespace corvane
