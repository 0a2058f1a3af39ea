// The request body decoder of the control API, checked against a plain
// parse of the same body with nlohmann::json.
//
// Input: the request body, declared with its own length, and chunked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/route.h"

namespace corvane {
namespace {

using Json = nlohmann::json;

// The lenient parse, noting whether it stopped at a number beyond a
// double's range; the decoder skips such numbers (they fill no field), so
// there the plain parse is no reference.
struct ReferenceSax : nlohmann::detail::json_sax_dom_parser<Json> {
  using json_sax_dom_parser::json_sax_dom_parser;
  bool overflow = false;
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    overflow = e.id == 406;
    return json_sax_dom_parser::parse_error(position, token, e);
  }
};

// The first JSON value of `body`, as a lenient parse sees it; discarded
// when there is none, and nullopt when a number overflowed.
std::optional<Json> FirstValue(std::string_view body) {
  Json value;
  ReferenceSax sax(value, /*allow_exceptions=*/false);
  if (!Json::sax_parse(body, &sax, Json::input_format_t::json, /*strict=*/false)) {
    if (sax.overflow) return std::nullopt;
    return Json(Json::value_t::discarded);
  }
  return value;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ASCII letters without regard to case; keys that may fold through other
// characters (ſ, the Kelvin sign) are left out of the comparison.
bool AsciiFolds(std::string_view key, std::string_view name, bool& unsure) {
  if (key.find('\xC5') != std::string_view::npos || key.find('\xE2') != std::string_view::npos) unsure = true;
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != name[i]) return false;
  }
  return true;
}

// Where the plain parse pins a field down, the decoded record agrees: a
// text field named by exactly one member, whose value is a text.
void CheckFields(const Json& object, const Request& record) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"server", &record.Server}, {"bypass", &record.Bypass}, {"url", &record.Url}, {"device", &record.Device}};
  for (const auto& [name, value] : fields) {
    const Json* found = nullptr;
    int matches = 0;
    bool unsure = false;
    for (const auto& [key, member] : object.items()) {
      if (AsciiFolds(key, name, unsure)) {
        found = &member;
        ++matches;
      }
    }
    if (unsure) continue;
    if (matches == 0) FUZZ_CHECK(value->empty(), *value);
    if (matches == 1 && found->is_string()) FUZZ_CHECK(*value == found->get<std::string>(), *value);
  }
}

void Check(std::string_view body, std::int64_t length) {
  Request record;
  const Status decoded = decodeRequest({"POST", "/proxy", length, body}, &record);
  if (body.empty()) {
    FUZZ_CHECK(decoded, "an empty body failed");
    return;
  }

  // The decoder refuses a first value longer than it holds in memory.
  if (body.size() > (1u << 20)) return;
  const bool blank = std::ranges::all_of(body, IsJsonSpace);
  const std::optional<Json> parsed = FirstValue(body);
  if (!parsed) return;
  const Json& first = *parsed;
  if (!decoded) {
    const std::string& text = decoded.error().text();
    FUZZ_CHECK(text == "EOF" || text == "unexpected EOF" || text.starts_with("json: "), text);
    FUZZ_CHECK(blank == (text == "EOF"), text);
    // A value that parses fails only for its kind.
    if (!first.is_discarded()) {
      const bool wrong_top = !first.is_object() && !first.is_null();
      FUZZ_CHECK(text.starts_with("json: cannot unmarshal "), text);
      if (wrong_top) FUZZ_CHECK(text.ends_with(" into Request"), text);
    }
    return;
  }
  FUZZ_CHECK(!blank, "a blank body decoded");
  FUZZ_CHECK(!first.is_discarded(), "decoded what does not parse");
  FUZZ_CHECK(first.is_object() || first.is_null(), first.dump());
  if (first.is_null()) {
    FUZZ_CHECK(record.Server.empty() && record.Bypass.empty() && record.Url.empty() && record.Device.empty() &&
                   !record.OnlyActiveDevice,
               "null body filled the record");
    return;
  }
  CheckFields(first, record);
}

void Check(std::string_view body) {
  // Without a declared length the body is not looked at.
  Request record;
  const Status decoded = decodeRequest({"POST", "/proxy", 0, body}, &record);
  FUZZ_CHECK(decoded && record.Server.empty(), "read without a length");
  // A declared length and a chunked body (-1) are decoded alike.
  Check(body, static_cast<std::int64_t>(body.size()));
  Check(body, -1);
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
