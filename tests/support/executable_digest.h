// The identity `corvane server --allow-client` approves a program by on
// systems without code signing: the digest of its executable.
#pragma once

#include <string>

namespace support {

// "sha256:HEX" of the program `path` runs (its links resolved, as the kernel
// resolves /proc/PID/exe); "sha256:" and nothing when it cannot be read.
std::string ExecutableDigest(const std::string& path);

}  // namespace support
