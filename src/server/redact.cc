#include "server/redact.h"

#include <utility>
#include <vector>

namespace corvane {
namespace {

// The text is cut into regions at every "://" and at every control
// character (a line feed between two URLs): a URL's authority begins where
// a region does (the text's start and a new line begin one too, for a URL
// written without a scheme). In a region, the
// user name runs to the first ':' and the password from there to the
// region's last '@': a password may hold '/', '?', '#' and even '@', a
// user name is taken to hold none of '/', '?' and '#' (a ':' after one of
// them is in a path, not in user information). Where '@' stands in a path
// after a port ("host:8080/a@b"), this hides more than the password, never
// less.
struct Span {
  size_t begin, end;  // the password: [begin, end)
};

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Where the region that begins at `start` ends, and where the next begins.
std::pair<size_t, size_t> RegionEnd(std::string_view text, size_t start) {
  for (size_t i = start; i < text.size(); ++i) {
    if (IsControl(text[i])) return {i, i + 1};
    if (text.substr(i, 3) == "://") return {i, i + 3};
  }
  return {text.size(), std::string_view::npos};
}

std::vector<Span> Passwords(std::string_view text) {
  std::vector<Span> spans;
  size_t start = 0;
  while (start != std::string_view::npos) {
    const auto [end, next] = RegionEnd(text, start);
    const std::string_view region = text.substr(start, end - start);
    const size_t colon = region.find(':');
    const size_t at = region.rfind('@');
    if (colon != std::string_view::npos && at != std::string_view::npos && colon < at &&
        region.substr(0, colon).find_first_of("/?#") == std::string_view::npos)
      spans.push_back({start + colon + 1, start + at});
    start = next;
  }
  return spans;
}

}  // namespace

std::string RedactedURL(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (const Span& password : Passwords(text)) {
    out += text.substr(copied, password.begin - copied);
    out += "xxxxx";
    copied = password.end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace corvane
