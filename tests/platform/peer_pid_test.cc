// Where the kernel names a socket's peer process (Linux's SO_PEERCRED,
// macOS's LOCAL_PEERPID), the peer's credentials carry its pid.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform.h"

namespace corvane {
namespace {

TEST(PeerCredentials, NameTheProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::PeerCredentials peer;
  ASSERT_TRUE(platform::GetPeerCredentials(fds[0], &peer));
  EXPECT_EQ(peer.pid, getpid());
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace corvane
