#include "base/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/platform.h"

namespace corvane {

WakePipe::~WakePipe() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

Status WakePipe::Open() {
  if (is_open()) return {};
  int fds[2];
  if (const int err = platform::OpenPipe(fds); err != 0) return std::unexpected(Error::FromErrno(ErrnoText(err), err));
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fds_[0] = fds[0];
  fds_[1] = fds[1];
  return {};
}

void WakePipe::Wake() const {
  if (fds_[1] >= 0) (void)!write(fds_[1], "x", 1);
}

void WakePipe::CloseWriteEnd() {
  if (fds_[1] >= 0) close(fds_[1]);
  fds_[1] = -1;
}

void WakePipe::Drain() const {
  char drained[64];
  if (fds_[0] >= 0)
    while (read(fds_[0], drained, sizeof drained) > 0) {
    }
}

}  // namespace corvane
