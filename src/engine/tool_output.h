// What networksetup prints, taken apart: pure functions over the captured
// output, so that the parsing can be tested (and fuzzed) without the tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/proxy_config.h"
#include "engine/interfaces.h"

namespace corvane {

// The service names of a `-listnetworkserviceorder` listing, in its order,
// each exactly as listed after its number and one blank. With `only_active`, a service stays only when its device line names an
// interface of `interfaces` that is up, running and addressed. Fails on
// empty output, on a line longer than 65,535 bytes, and when no name
// remains.
Result<std::vector<std::string>> ParseServiceOrder(std::string_view output, bool only_active,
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

// The URL a `-getautoproxyurl` output shows, whether automatic
// configuration is on or not: the first "URL: " line, empty when there is
// none or when it reads "(null)" (no URL was ever set).
std::string ParseStoredPacUrl(std::string_view output);

// The bypass domains in a `-getproxybypassdomains` output for `service`,
// joined by commas; empty for the tool's sentence that there are none.
std::string ParseBypassOutput(std::string_view output, std::string_view service);

// The first line of `output` that starts with "** Error" (blanks before it
// allowed), without its line end; empty when there is none.
std::string_view ToolErrorLine(std::string_view output);

// The verdict on one finished networksetup run, from what it printed on
// standard output, its exit status (-1 when a signal ended it) and the
// process facility's error for that end (`exited`: success for status 0).
// The tool reports some failures with status 0 and a "** Error" line, so
// a run is a success only when it exited 0 and printed no such line. The
// error's text is the process facility's, then the "** Error" line after a
// colon; with status 0 the line alone. Status 14 means the caller may not
// change network settings: the error then says so, and how to get the
// rights, in front of the tool's own text.
Status JudgeToolRun(std::string_view output, int exit_status, const Status& exited);

// The automatic configuration as stored, whether or not it is on: whether
// "Enabled: Yes" stands in the output, and the stored URL (ParseStoredPacUrl).
ProxyConfig::AutoProxy ParseStoredAutoProxy(std::string_view output);

}  // namespace corvane
