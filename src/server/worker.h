// Detached threads with small stacks: the server's I/O threads, and one for
// each request that may block.
#pragma once

#include <functional>

#include "base/error.h"

namespace corvane {

// Runs `work` on a new detached thread with a small stack: many requests
// may be waiting for the engine at once, and only the pages a thread has
// touched count against the process's memory.
Status StartWorker(std::function<void()> work);

}  // namespace corvane
