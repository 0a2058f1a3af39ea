#include "support/connect.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/platform.h"

namespace support {

int Connect(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    const int fd = corvane::platform::ConnectUnixStream(path);
    if (fd >= 0 || (errno != ECONNREFUSED && errno != EAGAIN)) return fd;
    // Past the bound, the refusal stands (errno is still connect's).
    if (std::chrono::steady_clock::now() + pause > deadline) return -1;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace support
