#include "server/redact.h"

namespace corvane {
namespace {

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string RedactedURL(std::string_view url) {
  // scheme "://" authority, where the authority runs to the first '/', '?'
  // or '#' and its user information to the last '@' inside it.
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::string(url);
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(url[i], i == 0)) return std::string(url);
  const size_t start = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t separator = authority.substr(0, at).find(':');
  if (separator == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + separator + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace corvane
