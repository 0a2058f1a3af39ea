// Platforms whose folder checks rest on the owner and the mode bits alone:
// POSIX ACLs on Linux show in the group bits (a named user's write right
// makes the mask, and so the group bits, writable), which the check refuses.
#include "base/folder_acl.h"

namespace corvane::platform {

Result<std::optional<std::string>> FolderAclWriter(const std::string&) { return std::nullopt; }

}  // namespace corvane::platform
