// The date and time the server's logger puts before every entry, for the
// tests and benchmarks that read its log.
#pragma once

#include <cstddef>
#include <string_view>

namespace support {

// "2006/01/02 15:04:05 ": the local date and time and one blank.
inline constexpr std::size_t kStampLength = 20;

// Whether `line` starts with a stamp of that shape.
bool StartsWithStamp(std::string_view line);

}  // namespace support
