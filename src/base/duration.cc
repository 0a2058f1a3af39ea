#include "base/duration.h"

namespace corvane {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// dropped.
std::string Decimal(std::uint64_t v, int prec) {
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  // Leading zeros so that the whole part keeps at least one digit. (Built
  // as a new string: GCC 12 at -O3 mistakes an insert at the front for an
  // overlapping copy, -Wrestrict.)
  if (static_cast<int>(whole.size()) <= prec) whole = std::string(prec + 1 - whole.size(), '0') + whole;
  std::string frac = whole.substr(whole.size() - prec);
  whole.resize(whole.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Work unsigned so that the most negative value has a magnitude too.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000ULL)
      out = Decimal(u, 3) + "µs";
    else
      out = Decimal(u, 6) + "ms";
  } else {
    std::string secs = Decimal(u % 60'000'000'000ULL, 9) + "s";
    std::uint64_t minutes = u / 60'000'000'000ULL;
    if (minutes == 0) {
      out = secs;
    } else {
      std::uint64_t hours = minutes / 60;
      out = std::to_string(minutes % 60) + "m" + secs;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace corvane
