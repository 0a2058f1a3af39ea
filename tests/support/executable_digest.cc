#include "support/executable_digest.h"

#include <filesystem>
#include <fstream>

#include "base/sha256.h"

namespace support {

std::string ExecutableDigest(const std::string& path) {
  std::error_code error;
  std::ifstream in(std::filesystem::canonical(path, error), std::ios::binary);
  if (error || !in) return "sha256:";
  corvane::Sha256 sha;
  for (char buf[1 << 16]; in.read(buf, sizeof buf) || in.gcount() > 0;)
    sha.Update(buf, static_cast<std::size_t>(in.gcount()));
  return "sha256:" + corvane::Sha256::Hex(sha.Finish());
}

}  // namespace support
