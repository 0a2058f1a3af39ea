// What the fuzz targets share: a check that stops the run with a readable
// message, and splitting an input into fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

// Prints where and what failed, then aborts, which libFuzzer reports as a
// crash with the input that caused it.
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition, std::string_view detail);

// The words of `input` separated by `separator`; empty words are kept, and
// an empty input gives no words.
std::vector<std::string_view> SplitFields(std::string_view input, char separator);

}  // namespace corvane::fuzz

// Checks an invariant; `detail` is only evaluated when it fails.
#define FUZZ_CHECK(condition, detail)                                                \
  do {                                                                               \
    if (!(condition)) ::corvane::fuzz::CheckFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
