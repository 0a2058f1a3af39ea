// Proxy addresses and bypass lists as the tool prints them and takes them:
// cleaning its output, host:port, and the arguments of a bypass list.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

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

}  // namespace corvane
