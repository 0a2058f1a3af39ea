// A pipe that wakes a thread blocked in poll (or kevent) on its read end:
// Wake() writes a byte, Drain() takes every byte written so far. Both ends
// are non-blocking and closed in spawned children.
#pragma once

#include "base/error.h"

namespace corvane {

class WakePipe {
 public:
  WakePipe() = default;
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // Makes the pipe when it is not made yet.
  Status Open();
  bool is_open() const { return fds_[0] >= 0; }

  // Makes the read end readable (a full pipe is readable already).
  void Wake() const;
  // Empties the pipe.
  void Drain() const;
  // Closes the write end: the read end stays readable for good (end of
  // file), which tells a waiter "stopped" without a byte written. Wake does
  // nothing after it.
  void CloseWriteEnd();

  // The end to wait on; -1 before Open.
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace corvane
