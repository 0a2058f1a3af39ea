/*
 * Converts proxy addresses and bypass lists between raw text and the forms used elsewhere, without
 * keeping state; BypassValues ends in BypassArguments so that both ways of building the list treat
 * an empty one alike.
 */
#include "engine/proxy_address.h"

#include "base/text.h"

namespace corvane {

std::string cleanOutput(std::string_view text) {
  constexpr std::string_view kCut = "'[]\" \n";
  const size_t first = text.find_first_not_of(kCut);
  // Text made up of cut characters alone has no first kept one, and going on would pass npos to
  // substr, which throws.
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
  // The last colon is used so that colons inside the host stay there: "[::1]:8080" gives "[::1]"
  // and "8080".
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

}  // namespace corvane
