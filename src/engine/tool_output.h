// What networksetup prints, taken apart: pure functions over the captured
// output, so that the parsing can be tested (and fuzzed) without the tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/corvane.h"
#include "engine/interfaces.h"

namespace corvane {

// The service names of a `-listnetworkserviceorder` listing, in its order.
// With `onlyActive`, a service stays only when its device line names an
// interface of `interfaces` that is up, running and addressed. Fails on
// empty output, on a line longer than 65,535 bytes, and when no name
// remains.
Result<std::vector<std::string>> ParseServiceOrder(std::string_view output, bool onlyActive,
                                                   const InterfaceSnapshot& interfaces);

// The names of a `-listallnetworkservices` listing: every line after the
// heading that is not empty, the disabled marker removed. Fails only on a
// line longer than 65,535 bytes.
Result<std::vector<std::string>> ParseServiceNames(std::string_view output);

// One reading of a manual proxy (`-getwebproxy` and its kin).
struct ProxyReading {
  bool enabled = false;
  std::string server, port;
  bool authenticated = false;  // "Authenticated Proxy Enabled: 1"
};

// Takes the "Enabled: Yes", "Server: ", "Port: " and "Authenticated Proxy
// Enabled: " lines apart; the last server and port lines count.
ProxyReading ParseProxyOutput(std::string_view output);

// Adds the reading of one kind ("http_server", "https_server",
// "socks_server") to `proxy`: an enabled kind turns the manual proxy on, and
// gives `Servers` an entry when its address is usable.
void AddProxyReading(ProxyConfig::ManualProxy& proxy, const std::string& kind, const ProxyReading& reading);

// The automatic configuration in a `-getautoproxyurl` output: on when
// "Enabled: Yes" stands anywhere, and then the URL of the first "URL: " line.
ProxyConfig::AutoProxy ParseAutoProxyOutput(std::string_view output);

// The bypass domains in a `-getproxybypassdomains` output for `service`,
// joined by commas; empty for the tool's sentence that there are none.
std::string ParseBypassOutput(std::string_view output, std::string_view service);

// The automatic configuration as stored, whether or not it is on: the URL of
// the first "URL: " line ("" for the tool's "(null)", never set) and
// whether an "Enabled: Yes" line stands in the output.
ProxyConfig::AutoProxy ParseStoredAutoProxy(std::string_view output);

// The line of `output` that starts with "** Error", which networksetup
// prints for a failure (with exit status 0 on current macOS); empty when
// there is none.
std::string_view ToolErrorLine(std::string_view output);

}  // namespace corvane
