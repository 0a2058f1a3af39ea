// The server's workers: a thread of its own for each request whose handler
// may block (an engine operation), so that it holds up no other connection.
// A worker is handed the parsed request, never a socket.
#pragma once

#include <functional>

#include "base/error.h"

namespace corvane {

// Runs `work` on a new detached worker thread with a small stack: many
// requests may be waiting for the engine at once, and only the pages a
// thread has touched count against the process's memory.
Status StartWorker(std::function<void()> work);

}  // namespace corvane
