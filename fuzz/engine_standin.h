// The engine stand-in that fuzz_http links in place of the real operations.
#pragma once

namespace corvane::fuzz {

// How many operations the stand-in has answered since the process started.
int EngineCalls();

}  // namespace corvane::fuzz
