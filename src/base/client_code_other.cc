// Systems with neither code signatures nor /proc: no client can be told
// apart, so no requirement can be given.
#include <fmt/format.h>

#include "base/client_code.h"
#include "base/text.h"

namespace corvane {
namespace {

class UnknownCode : public ClientCode {
 public:
  bool Meets(const ClientRequirement&) const override { return false; }
  std::string Describe() const override { return "its code cannot be told on this system"; }
};

}  // namespace

Result<ClientRequirement> ParseClientRequirement(std::string_view text) {
  return Fail(fmt::format("client requirement {}: clients cannot be checked on this system", Quote(text)));
}

std::shared_ptr<const ClientCode> TakeClientCode(int, const ProcessIdentity&) {
  return std::make_shared<UnknownCode>();
}

}  // namespace corvane
