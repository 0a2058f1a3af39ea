// Connecting a test or benchmark client to the server's socket: the one
// connect they all share.
#pragma once

#include <chrono>
#include <string>

namespace support {

// Connects a stream socket to the Unix-domain socket at `path`; -1 with
// errno set when that fails. A connect refused while the server's listen
// queue is full is tried again: macOS's queue holds SOMAXCONN (128), and its
// kernel refuses a connect past it at once (ECONNREFUSED) where Linux's
// makes it wait. The tries back off from 1 ms to 50 ms and give up after
// `limit`, so a socket nobody listens on still fails soon.
int Connect(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace support
