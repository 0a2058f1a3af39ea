// macOS: the folder's extended ACL (acl(3), ACL_TYPE_EXTENDED), its allowing
// entries' holders resolved from their UUIDs (mbr_uuid_to_id).
#include "base/folder_acl.h"

#include <membership.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

struct Right {
  acl_perm_t perm;
  const char* name;  // as chmod(1) spells it
};

// On a folder ACL_ADD_FILE is ACL_WRITE_DATA and ACL_ADD_SUBDIRECTORY is
// ACL_APPEND_DATA: the same bits give these rights on the files that
// inherit the entry.
constexpr Right kWritingRights[] = {
    {ACL_ADD_FILE, "add_file"},
    {ACL_ADD_SUBDIRECTORY, "add_subdirectory"},
    {ACL_DELETE_CHILD, "delete_child"},
    {ACL_WRITE_SECURITY, "writesecurity"},
    {ACL_CHANGE_OWNER, "chown"},
};

std::unexpected<Error> AclFail(const std::string& what, const std::string& path, int err) {
  return std::unexpected(Error::FromErrno(fmt::format("{} {}: {}", what, path, ErrnoText(err)), err));
}

}  // namespace

Result<std::optional<std::string>> FolderAclWriter(const std::string& path) {
  AclHandle acl(acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED));
  if (!acl) {
    const int err = errno;
    // ENOENT: the folder has no extended ACL (it was just looked at, so it
    // is there); ENOTSUP: its file system keeps none.
    if (err == ENOENT || err == ENOTSUP || err == EOPNOTSUPP) return std::nullopt;
    return AclFail("acl_get_link_np", path, err);
  }
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 0; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return AclFail("acl_get_tag_type", path, errno);
    // Deny entries only take away.
    if (tag != ACL_EXTENDED_ALLOW) continue;
    acl_permset_t rights;
    if (acl_get_permset(entry, &rights) != 0) return AclFail("acl_get_permset", path, errno);
    std::string granted;
    for (const Right& right : kWritingRights) {
      const int has = acl_get_perm_np(rights, right.perm);
      if (has < 0) return AclFail("acl_get_perm_np", path, errno);
      if (has == 0) continue;
      if (!granted.empty()) granted += ", ";
      granted += right.name;
    }
    if (granted.empty()) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) return AclFail("acl_get_qualifier", path, errno);
    id_t id = 0;
    int id_type = 0;
    const int resolved = mbr_uuid_to_id(static_cast<const unsigned char*>(qualifier), &id, &id_type);
    acl_free(qualifier);
    if (resolved != 0) return fmt::format("an unknown user or group ({})", granted);
    if (id_type == ID_TYPE_UID) {
      if (id == 0 || id == geteuid()) continue;
      return fmt::format("uid {} ({})", id, granted);
    }
    if (id_type == ID_TYPE_GID) return fmt::format("group {} ({})", id, granted);
    return fmt::format("an unknown user or group ({})", granted);
  }
  return std::nullopt;
}

}  // namespace corvane::platform
