// Who besides a folder's owner may change it through an access control
// list, which the mode bits do not show: on macOS an entry of the extended
// ACL (`chmod +a "user allow add_file,delete_child"`) can let another user
// add, remove or rename the folder's entries, or take it over. The folder
// checks (base/state_dir.h, the server's socket folder) ask this beside the
// owner and the bits. One file per platform, chosen by CMake:
// folder_acl_darwin.cc reads the ACL, folder_acl_other.cc answers that
// there is no one.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace corvane::platform {

// The first holder of an allowing ACL entry on the folder at `path` (not
// followed when it is a symbolic link) that grants a writing right to
// someone other than root and this process's effective user, described as
// "uid 501 (add_file, delete_child)", "group 20 (add_file)" or "an unknown
// user or group (add_file)"; nullopt when there is none. The writing
// rights: add_file (write data), add_subdirectory (append data),
// delete_child, writesecurity and chown; each also lets the holder write
// the files the folder passes the entry on to. A group's entry counts
// whoever the group holds, as a group's write bit does. Fails when the ACL
// cannot be read.
Result<std::optional<std::string>> FolderAclWriter(const std::string& path);

}  // namespace corvane::platform
