// macOS: the peer's audit token, which the kernel recorded for the
// connection (LOCAL_PEERTOKEN), taken at accept; its code is looked up by
// that token and checked against a code-signing requirement by the
// Security framework, so a pid reused since never stands in for it.
#include <Security/Security.h>
#include <bsm/libbsm.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/client_code.h"
#include "base/text.h"

namespace corvane {
namespace {

// Releases a Core Foundation object when it goes out of scope.
template <class T>
class Owned {
 public:
  explicit Owned(T ref = nullptr) : ref_(ref) {}
  ~Owned() {
    if (ref_) CFRelease(ref_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T get() const { return ref_; }
  T* out() { return &ref_; }

 private:
  T ref_;
};

Owned<CFStringRef> CfString(std::string_view text) {
  return Owned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                    static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

class SignedCode : public ClientCode {
 public:
  SignedCode(std::optional<audit_token_t> token, std::string why) : token_(token), why_(std::move(why)) {}

  bool Meets(const ClientRequirement& requirement) const override {
    Owned<SecCodeRef> code;
    if (!Guest(code.out())) return false;
    Owned<CFStringRef> text = CfString(requirement.text);
    Owned<SecRequirementRef> parsed;
    if (!text.get() || SecRequirementCreateWithString(text.get(), kSecCSDefaultFlags, parsed.out()) != errSecSuccess)
      return false;
    return SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, parsed.get()) == errSecSuccess;
  }

  std::string Describe() const override {
    Owned<SecCodeRef> code;
    if (!Guest(code.out())) return why_.empty() ? "its code could not be looked up" : why_;
    Owned<SecStaticCodeRef> on_disk;
    Owned<CFDictionaryRef> info;
    if (SecCodeCopyStaticCode(code.get(), kSecCSDefaultFlags, on_disk.out()) != errSecSuccess ||
        SecCodeCopySigningInformation(on_disk.get(), kSecCSSigningInformation, info.out()) != errSecSuccess)
      return "its signature could not be read";
    const auto identifier = static_cast<CFStringRef>(CFDictionaryGetValue(info.get(), kSecCodeInfoIdentifier));
    if (!identifier) return "unsigned";
    char buf[512];
    if (!CFStringGetCString(identifier, buf, sizeof buf, kCFStringEncodingUTF8)) return "signed";
    return fmt::format("identifier {}", Quote(buf));
  }

 private:
  // The running code of the connection's peer, by its audit token.
  bool Guest(SecCodeRef* code) const {
    if (!token_) return false;
    Owned<CFDataRef> token(
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&*token_), sizeof *token_));
    const void* keys[] = {kSecGuestAttributeAudit};
    const void* values[] = {token.get()};
    Owned<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                         &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks));
    return SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, code) == errSecSuccess;
  }

  std::optional<audit_token_t> token_;
  std::string why_;
};

}  // namespace

Result<ClientRequirement> ParseClientRequirement(std::string_view text) {
  Owned<CFStringRef> string = CfString(text);
  Owned<SecRequirementRef> parsed;
  Owned<CFErrorRef> error;
  if (!string.get() ||
      SecRequirementCreateWithStringAndErrors(string.get(), kSecCSDefaultFlags, error.out(), parsed.out()) !=
          errSecSuccess) {
    std::string why = "not a code-signing requirement";
    if (error.get()) {
      Owned<CFStringRef> description(CFErrorCopyDescription(error.get()));
      char buf[1024];
      if (description.get() && CFStringGetCString(description.get(), buf, sizeof buf, kCFStringEncodingUTF8))
        why = buf;
    }
    return Fail(fmt::format("client requirement {}: {}", Quote(text), why));
  }
  return ClientRequirement{std::string(text)};
}

std::shared_ptr<const ClientCode> TakeClientCode(int fd, const ProcessIdentity&) {
  audit_token_t token;
  socklen_t size = sizeof token;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &size) != 0)
    return std::make_shared<SignedCode>(std::nullopt,
                                        fmt::format("its audit token could not be read: {}", ErrnoText(errno)));
  return std::make_shared<SignedCode>(token, "");
}

}  // namespace corvane
