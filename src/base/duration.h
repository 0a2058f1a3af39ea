// The compact duration form: 350.2ms, 12µs, 800ns, 1.5s, 1m2.5s, 1h0m0s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane {

std::string FormatDuration(std::int64_t nanoseconds);

inline std::string FormatDuration(std::chrono::nanoseconds d) {
  return FormatDuration(static_cast<std::int64_t>(d.count()));
}

// Monotonic time since `start`.
inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

}  // namespace corvane
