#include "server/events_request.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace corvane {
namespace {

// A query's name or value without its escapes: "%XX" is the byte XX and
// "+" a blank. None when an escape is broken.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      unsigned byte = 0;
      if (i + 2 >= text.size()) return std::nullopt;
      const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
      if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
    }
  }
  return out;
}

// An event id as the stream gives it: decimal digits, no more than fit.
std::optional<EventId> ParseEventId(std::string_view text) {
  EventId id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A service name a filter may hold: what networksetup could list.
constexpr std::size_t kMaxServiceName = 256;
bool IsServiceName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxServiceName &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// At most this many names in one filter.
constexpr std::size_t kMaxFilterNames = 64;

}  // namespace

Result<SubscribeRequest> DecodeEventsRequest(const HttpRequest& r) {
  SubscribeRequest request;
  if (!r.last_event_id.empty()) {
    // EventSource sends back the last id it had; one that is not ours
    // (another helper's, or garbled) is too old to resume from.
    request.last_event_id = ParseEventId(r.last_event_id).value_or(0);
  }
  const std::size_t mark = r.target.find('?');
  std::string_view query = mark == std::string_view::npos ? std::string_view() : r.target.substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = Unescape(pair.substr(0, eq));
    const std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return Fail(fmt::format("events: bad escape in the query: {}", Quote(pair)));
    if (*name == "service") {
      if (!IsServiceName(*value)) return Fail(fmt::format("events: not a service name: {}", Quote(*value)));
      request.filter.services.push_back(*value);
    } else if (*name == "type") {
      std::string_view types = *value;
      for (;;) {
        const std::size_t comma = types.find(',');
        const std::string_view type = types.substr(0, comma);
        if (std::find(std::begin(kFilterableTypes), std::end(kFilterableTypes), type) == std::end(kFilterableTypes))
          return Fail(fmt::format("events: no such event type: {}", Quote(type)));
        request.filter.types.emplace_back(type);
        if (comma == std::string_view::npos) break;
        types.remove_prefix(comma + 1);
      }
    } else if (*name == "last_event_id") {
      const std::optional<EventId> id = ParseEventId(*value);
      if (!id) return Fail(fmt::format("events: not an event id: {}", Quote(*value)));
      request.last_event_id = *id;
    } else {
      return Fail(fmt::format("events: unknown parameter: {}", Quote(*name)));
    }
    if (request.filter.services.size() + request.filter.types.size() > kMaxFilterNames)
      return Fail(fmt::format("events: more than {} names in the filter", kMaxFilterNames));
  }
  return request;
}

}  // namespace corvane
