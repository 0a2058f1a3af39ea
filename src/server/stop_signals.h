// SIGTERM and SIGINT end the helper as they always have (by the signal
// itself, its socket left for the next start to replace), but first the
// helper says so to whoever follows it: the event streams get their last
// event.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace corvane {

// Blocks SIGTERM and SIGINT in this thread and in every thread it starts
// from now on, so that only the thread of WaitForStopSignal takes them.
// Call it before any thread is started.
void BlockStopSignals();

// Starts the thread that takes SIGTERM or SIGINT: it runs `before`, gives
// what it began up to `grace` to go out, and ends the process by the signal.
Status WaitForStopSignal(std::function<void()> before, std::chrono::milliseconds grace);

}  // namespace corvane
