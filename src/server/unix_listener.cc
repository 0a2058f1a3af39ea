#include "server/unix_listener.h"

#include "base/platform.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane {
namespace {

void SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool IsSocketAt(const std::string& path, struct stat* st) {
  return lstat(path.c_str(), st) == 0 && S_ISSOCK(st->st_mode);
}

}  // namespace

Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path, mode_t bits) {
  auto fail = [&](std::string_view call, int err) -> Result<std::unique_ptr<UnixListener>> {
    return std::unexpected(
        Error::FromErrno(fmt::format("listen unix {}: {}: {}", path, call, ErrnoText(err)), err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > platform::kMaxSocketPathBytes || path.find('\0') != std::string::npos) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = platform::OpenUnixStreamSocket();
  if (fd < 0) return fail("socket", errno);
  std::unique_ptr<UnixListener> listener(new UnixListener(fd, path));
  // bind makes the file with the bits 0777 less the process's mask, so the
  // mask gives it its bits. The mask is the whole process's; it is changed
  // for this one call alone, before the server serves (its folders are made
  // by then, and the files it makes name their own bits).
  const mode_t old_mask = umask(~bits & 0777);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  const int bind_err = errno;
  umask(old_mask);
  if (bound != 0) return fail("bind", bind_err);  // the destructor closes the socket; there is no file to remove
  struct stat st;
  if (IsSocketAt(path, &st)) {
    listener->dev_ = st.st_dev;
    listener->ino_ = st.st_ino;
    listener->have_identity_ = true;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    listener->Close();
    return fail("listen", err);
  }
  // The accept loop waits in poll() and must never block in accept().
  SetBlocking(fd, false);
  return listener;
}

UnixListener::~UnixListener() { Close(); }

Status UnixListener::OpenToGroup(const GroupAccess& group) {
  group_ = group;  // checked on every accept, whatever happens to the file
  struct stat st;
  if (!have_identity_ || !IsSocketAt(path_, &st) || st.st_dev != dev_ || st.st_ino != ino_)
    return Fail("the socket file is gone or replaced");
  if (fchownat(AT_FDCWD, path_.c_str(), static_cast<uid_t>(-1), group.gid, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return std::unexpected(
        Error::FromErrno(fmt::format("chown {} to group {}: {}", path_, group.name, ErrnoText(err)), err));
  }
  return {};
}

Result<UnixListener::Accepted> UnixListener::Accept() const {
  int fd = platform::AcceptConnection(fd_);
  if (fd >= 0) {
    const Result<platform::PeerCredentials> peer = ReadPeer(fd);
    if (!group_ || AdmitPeer(*group_, peer)) return Accepted{fd, ReadPeerInfo(fd, peer, take_client_codes_)};
    ::close(fd);
    fd = -1;
    errno = ECONNABORTED;
  }
  const int err = errno;
  return std::unexpected(
      Error::FromErrno(fmt::format("accept unix {}: accept: {}", path_, ErrnoText(err)), err));
}

void UnixListener::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  struct stat st;
  if (have_identity_ && IsSocketAt(path_, &st) && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
}

}  // namespace corvane
