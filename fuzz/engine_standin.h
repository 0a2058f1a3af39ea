// The engine stand-in that fuzz_http and fuzz_cli link in place of the real
// networksetup operations.
#pragma once

namespace corvane::fuzz {

// How many operations the stand-in has answered since the process started.
int EngineCalls();

}  // namespace corvane::fuzz
