// Accounts made for one test (as root, with groupadd and useradd) and
// removed when it ends, and the command prefix that runs a program as one
// of them (setpriv). Tests that need them skip where they cannot be made.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace support {

class ThrowawayAccounts {
 public:
  // Why accounts cannot be made here; empty when they can.
  static std::string Unavailable() {
    if (geteuid() != 0) return "needs root to make throwaway users";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/groupadd", "/usr/sbin/groupdel",
                             "/usr/bin/setpriv", "/usr/bin/curl"})
      if (access(tool, X_OK) != 0) return std::string("needs ") + tool;
    return "";
  }

  ThrowawayAccounts() = default;
  ThrowawayAccounts(const ThrowawayAccounts&) = delete;
  ThrowawayAccounts& operator=(const ThrowawayAccounts&) = delete;
  ~ThrowawayAccounts() {
    for (const std::string& user : users_) Admin({"/usr/sbin/userdel", user});
    for (const std::string& group : groups_) Admin({"/usr/sbin/groupdel", group});
  }

  // A group, named `name` and this process's id.
  std::string AddGroup(const std::string& name) {
    const std::string group = name + std::to_string(getpid());
    if (Admin({"/usr/sbin/groupadd", group}) == 0) groups_.push_back(group);
    return group;
  }

  // A user without a home or a shell, named `name` and this process's id;
  // `options` go to useradd (its groups).
  std::string AddUser(const std::string& name, const std::vector<std::string>& options) {
    const std::string user = name + std::to_string(getpid());
    std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-s", "/bin/false"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(user);
    if (Admin(argv) == 0) users_.push_back(user);
    return user;
  }

  static uid_t UidOf(const std::string& user) {
    const passwd* who = getpwnam(user.c_str());
    return who ? who->pw_uid : static_cast<uid_t>(-1);
  }

  // The prefix that runs a program as `user` with `group` as its process
  // group, and its supplementary groups from the account database or none.
  enum Groups { kInitGroups, kClearGroups };
  static std::vector<std::string> As(const std::string& user, const std::string& group, Groups groups = kInitGroups) {
    return {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + group,
            groups == kInitGroups ? "--init-groups" : "--clear-groups"};
  }

 private:
  static int Admin(const std::vector<std::string>& argv) {
    const RunResult r = Run(argv, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    if (r.status != 0) ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << r.err;
    return r.status;
  }

  std::vector<std::string> users_, groups_;
};

}  // namespace support
