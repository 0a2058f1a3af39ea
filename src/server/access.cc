/*
 * Resolves the group once by name, then judges a connection's peer by the credentials read from
 * its socket. A failed read travels on as the Result, so that AdmitPeer refuses it and
 * ReadPeerInfo leaves its fields unset.
 */
#include "server/access.h"

#include <cerrno>

#include <fmt/format.h>

#include "server/log.h"

namespace corvane {

Result<GroupAccess> LookUpGroup(const std::string& name) {
  gid_t gid;
  if (platform::LookUpGroupId(name, &gid)) return GroupAccess{name, gid};
  // Copied at once, since the formatting below may change errno; 0 is taken as a lookup that found
  // no such group.
  const int err = errno;
  if (err == 0) return Fail(fmt::format("unknown group \"{}\"", name));
  return std::unexpected(Error::FromErrno(fmt::format("group \"{}\": {}", name, ErrnoText(err)), err));
}

bool Admits(const GroupAccess& group, const platform::PeerCredentials& peer) {
  // The account database is asked only when the peer's own uid and gid do not settle it.
  return peer.uid == 0 || peer.gid == group.gid || platform::UserInGroup(peer.uid, group.gid);
}

Result<platform::PeerCredentials> ReadPeer(int fd) {
  platform::PeerCredentials peer;
  if (platform::GetPeerCredentials(fd, &peer)) return peer;
  const int err = errno;
  return std::unexpected(Error::FromErrno(ErrnoText(err), err));
}

bool AdmitPeer(const GroupAccess& group, const Result<platform::PeerCredentials>& peer) {
  if (!peer) {
    LogPrint("http: refused a connection whose peer cannot be told: " + peer.error().text());
    return false;
  }
  if (Admits(group, *peer)) return true;
  LogPrint(fmt::format("http: refused a connection from uid {} (gid {}, pid {}): not root and not in group {}",
                       peer->uid, peer->gid, peer->pid, group.name));
  return false;
}

PeerInfo ReadPeerInfo(int fd, const Result<platform::PeerCredentials>& peer, bool take_code) {
  PeerInfo info;
  if (!peer) return info;
  info.uid = peer->uid;
  info.process = IdentifyProcess(peer->pid);
  if (take_code && info.process) info.code = TakeClientCode(fd, *info.process);
  return info;
}

}  // namespace corvane
