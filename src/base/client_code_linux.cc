// Linux: the peer's executable, opened through /proc/PID/exe right after
// accept and confirmed to be that of the process that connected (its start
// unchanged after the open), digested when a requirement is first checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/client_code.h"
#include "base/sha256.h"
#include "base/text.h"

namespace corvane {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

class ExecutableCode : public ClientCode {
 public:
  // `fd`, open on the executable, is owned from now on; -1 with `why`
  // when it could not be opened.
  ExecutableCode(int fd, std::string why) : fd_(fd), why_(std::move(why)) {}
  ~ExecutableCode() override {
    if (fd_ >= 0) close(fd_);
  }

  bool Meets(const ClientRequirement& requirement) const override {
    const std::expected<std::string, std::string>& digest = Digest();
    return digest && requirement.text == *digest;
  }

  std::string Describe() const override {
    const std::expected<std::string, std::string>& digest = Digest();
    return digest ? *digest : digest.error();
  }

 private:
  // "sha256:HEX" of the executable, or why it cannot be told; read once.
  const std::expected<std::string, std::string>& Digest() const {
    std::lock_guard lock(mu_);
    if (!digest_) digest_ = ReadDigest();
    return *digest_;
  }

  std::expected<std::string, std::string> ReadDigest() const {
    if (fd_ < 0) return std::unexpected(why_);
    Sha256 sha;
    char buf[1 << 16];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n < 0) return std::unexpected(fmt::format("the executable could not be read: {}", ErrnoText(errno)));
      if (n == 0) break;
      sha.Update(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return std::string(kDigestPrefix) + Sha256::Hex(sha.Finish());
  }

  const int fd_;
  const std::string why_;
  mutable std::mutex mu_;
  mutable std::optional<std::expected<std::string, std::string>> digest_;
};

}  // namespace

Result<ClientRequirement> ParseClientRequirement(std::string_view text) {
  if (!text.starts_with(kDigestPrefix))
    return Fail(fmt::format("client requirement {}: not sha256:HEX (code-signing requirements are checked on macOS only)",
                            Quote(text)));
  const std::string_view hex = text.substr(kDigestPrefix.size());
  if (hex.size() != 64)
    return Fail(fmt::format("client requirement {}: a SHA-256 digest has 64 hex digits, not {}", Quote(text),
                            hex.size()));
  std::string lower(kDigestPrefix);
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Fail(fmt::format("client requirement {}: not a hex digit: {}", Quote(text), Quote(std::string(1, c))));
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ClientRequirement{lower};
}

std::shared_ptr<const ClientCode> TakeClientCode(int /*fd*/, const ProcessIdentity& process) {
  const std::string link = fmt::format("/proc/{}/exe", process.pid);
  const int exe = open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (exe < 0)
    return std::make_shared<ExecutableCode>(-1, fmt::format("its executable could not be opened: {}", ErrnoText(errno)));
  // Opened after accept: the process must still be the one that connected.
  if (HasEnded(process)) {
    close(exe);
    return std::make_shared<ExecutableCode>(-1, "it ended before its executable could be opened");
  }
  return std::make_shared<ExecutableCode>(exe, "");
}

}  // namespace corvane
