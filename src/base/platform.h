// The few differences between the platforms we build on, kept in one place.
#pragma once

#include <cstddef>

namespace corvane::platform {

// Longest socket path that fits in sockaddr_un::sun_path, without the
// terminating NUL: 104 bytes on macOS and the BSDs, 108 on Linux.
#if defined(__APPLE__) || defined(__FreeBSD__)
inline constexpr std::size_t kSocketPathCapacity = 104;
#else
inline constexpr std::size_t kSocketPathCapacity = 108;
#endif

}  // namespace corvane::platform

namespace corvane::platform {

// Creates a pipe whose two ends are closed in children that a later spawn
// starts, even when other threads spawn at the same moment.
// Returns 0 or an errno value.
int OpenPipe(int fds[2]);

// Extra posix_spawn flags that this platform needs so that a child receives
// only the descriptors its file actions name.
short ExtraSpawnFlags();

}  // namespace corvane::platform
