// Narrowing the server to one group of users: the socket file belongs to
// the group with the bits 0660, and every accepted connection's peer, as the
// kernel recorded it, must be root or a member of the group.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/platform.h"
#include "server/http.h"

namespace corvane {

struct GroupAccess {
  std::string name;
  gid_t gid = 0;
};

// The group called `name`; `unknown group "NAME"` when there is none.
Result<GroupAccess> LookUpGroup(const std::string& name);

// Whether a peer with these credentials may be served: root, a process
// whose group is the group, or a user the account database lists in it
// (as primary group or supplementary member).
bool Admits(const GroupAccess& group, const platform::PeerCredentials& peer);

// The peer of the accepted connection `fd`, as the kernel tells it; the
// error keeps the errno of a peer it cannot tell.
Result<platform::PeerCredentials> ReadPeer(int fd);

// What the server keeps of the peer of the accepted connection `fd`, as
// ReadPeer read it: its process and user, and with `take_code` its code.
PeerInfo ReadPeerInfo(int fd, const Result<platform::PeerCredentials>& peer, bool take_code);

// Checks the peer of an accepted connection, as ReadPeer read it. A peer
// refused, or one the kernel could not tell, gets one log line and false:
// the caller closes the connection at once.
bool AdmitPeer(const GroupAccess& group, const Result<platform::PeerCredentials>& peer);

}  // namespace corvane
