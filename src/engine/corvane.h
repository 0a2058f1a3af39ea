// The proxy settings engine: reads and changes the proxy settings of the
// machine's network services by running `networksetup`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace corvane {

// The current settings of one network service.
struct ProxyConfig {
  struct ManualProxy {
    bool Enable = false;
    bool SameForAll = false;  // nothing sets it
    // "http_server", "https_server", "socks_server" -> host:port
    std::map<std::string, std::string> Servers;
    std::string Bypass;  // bypass domains joined by commas
  };
  // The automatic configuration, the same record in a service's settings
  // (engine/snapshot.h), where the URL is the one kept while it is off.
  struct AutoProxy {
    bool Enable = false;
    std::string URL;
    bool operator==(const AutoProxy&) const = default;
  };
  ManualProxy Proxy;
  AutoProxy PAC;
};

// The record's JSON form, in either rendering, without a trailing newline.
std::string ToJson(const ProxyConfig& config, JsonWriter::Style style);

// The value of a service's "pac" member, {"enable": ..., "url": ...}, the
// same in a settings record and in a snapshot.
void WritePacValue(JsonWriter& w, bool enable, std::string_view url);

// host:port from the two texts after cleaning, or empty when there is no
// usable address (empty host, empty port, or port "0").
std::string FormatServer(std::string_view host, std::string_view port);

// Trims quotes, apostrophes, brackets, blanks and line feeds, then white
// space, from both ends.
std::string cleanOutput(std::string_view text);

// Splits at the last colon: {host, port}; two empty texts when there is none.
std::pair<std::string, std::string> ParseServerString(std::string_view server);

// The values of `-setproxybypassdomains` for a comma-separated bypass text:
// each element trimmed of white space, empty ones dropped, then as
// BypassArguments gives them.
std::vector<std::string> BypassValues(std::string_view bypass);

// The values of `-setproxybypassdomains` for a list of domains: the list,
// or the tool's word "Empty" (which clears the list) when it is empty.
std::vector<std::string> BypassArguments(std::vector<std::string> domains);

// The operations on the real machine: networksetup's children through
// PATH, each within the default time limit (engine/read.h and
// engine/change.h take an engine of the caller's).
Result<ProxyConfig> QueryProxySettings(const std::string& device, bool onlyActive);
Status SetProxy(const std::string& server, const std::string& bypass, const std::string& device,
                bool onlyActive);
Status SetPac(const std::string& url, const std::string& device, bool onlyActive);
Status DisableProxy(const std::string& device, bool onlyActive);

}  // namespace corvane
