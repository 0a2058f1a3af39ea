// The account database: groups by name, and who is in a group.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/platform.h"

#if defined(CORVANE_STATIC_GLIBC)
#include <nss.h>
#endif

namespace corvane::platform {
namespace {

#if defined(CORVANE_STATIC_GLIBC)
// A statically linked glibc can load no name-service module, and the ones
// nsswitch.conf names (systemd, sss, ldap) crash or fail in it: accounts and
// groups are looked up in /etc/passwd and /etc/group alone. This is the
// Linux development build; macOS links its C library dynamically.
void KeepLookupsToFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* db : {"passwd", "group", "initgroups"}) __nss_configure_lookup(db, "files");
  });
}
#else
void KeepLookupsToFiles() {}
#endif

// The *_r lookups want a buffer of a size only a retry can tell.
template <class Record, class Lookup>
int LookUp(Lookup lookup, Record* record, Record** found, std::vector<char>* buffer) {
  KeepLookupsToFiles();
  for (std::size_t size = 1024; size <= (1u << 20); size *= 4) {
    buffer->resize(size);
    const int err = lookup(record, buffer->data(), buffer->size(), found);
    if (err != ERANGE) return err;
  }
  return ERANGE;
}

// What getgrouplist takes and gives a group as: gid_t on Linux, int on
// macOS. Read off its declaration, so that no system needs naming.
template <class Entry>
Entry GroupListEntryOf(int (*)(const char*, Entry, Entry*, int*));
template <class Entry>
Entry GroupListEntryOf(int (*)(const char*, Entry, Entry*, int*) noexcept);
using GroupListEntry = decltype(GroupListEntryOf(&getgrouplist));

// Whether `user`, whose primary group is `primary`, is listed in `group`.
bool InGroupList(const char* user, gid_t primary, gid_t group) {
  // Grows the list until it holds every group; a user in more than 64k
  // groups is taken as in none more.
  for (int size = 64; size <= 65536; size *= 4) {
    std::vector<GroupListEntry> groups(static_cast<std::size_t>(size));
    int count = size;
    if (getgrouplist(user, static_cast<GroupListEntry>(primary), groups.data(), &count) < 0) continue;
    for (int i = 0; i < count && i < size; ++i)
      if (static_cast<gid_t>(groups[static_cast<std::size_t>(i)]) == group) return true;
    return false;
  }
  return false;
}

}  // namespace

bool LookUpGroupId(const std::string& name, gid_t* gid) {
  if (name.find('\0') != std::string::npos) {
    errno = 0;
    return false;
  }
  group record;
  group* found = nullptr;
  std::vector<char> buffer;
  const int err = LookUp(
      [&](group* r, char* buf, std::size_t size, group** f) { return getgrnam_r(name.c_str(), r, buf, size, f); },
      &record, &found, &buffer);
  if (found != nullptr) {
    *gid = found->gr_gid;
    return true;
  }
  // Not found is no error for getgrnam_r, though some systems give an errno.
  errno = err == ENOENT || err == ESRCH || err == EBADF || err == EPERM ? 0 : err;
  return false;
}

bool UserInGroup(uid_t uid, gid_t gid) {
  passwd record;
  passwd* found = nullptr;
  std::vector<char> buffer;
  LookUp([&](passwd* r, char* buf, std::size_t size, passwd** f) { return getpwuid_r(uid, r, buf, size, f); }, &record,
         &found, &buffer);
  if (found == nullptr) return false;
  return found->pw_gid == gid || InGroupList(found->pw_name, found->pw_gid, gid);
}

}  // namespace corvane::platform
