// What the fuzz targets share: a check that stops the run with a readable
// message, splitting an input into fields, and the networksetup simulator
// for the targets that reach the engine.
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

// Puts the simulator built beside the fuzz targets (../sim/networksetup
// from the target's own folder) first on PATH and gives it a new, empty
// state folder, so that nothing ever reaches the host's own tool. Aborts
// when the simulator is missing. Call it from LLVMFuzzerInitialize.
void UseSimulator();

}  // namespace corvane::fuzz

// Checks an invariant; `detail` is only evaluated when it fails.
#define FUZZ_CHECK(condition, detail)                                                \
  do {                                                                               \
    if (!(condition)) ::corvane::fuzz::CheckFailed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
