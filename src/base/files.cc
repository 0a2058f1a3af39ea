// Files flushed to the disk, and told apart without reading them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/files_variant.h"
#include "base/platform.h"

namespace corvane::platform {

int SyncFile(int fd) {
  // Without a full flush, fsync is retried while signals interrupt it; other failures return with
  // errno set.
  if (FlushPastDriveCache(fd)) return 0;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

FileStamp StampFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  // The status-change time also moves when a rewrite keeps the size and the modification time is
  // set back.
  const timespec modified = ModifiedTime(st), changed = ChangedTime(st);
  // Widened before multiplying: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), ns(modified), ns(changed)};
}

}  // namespace corvane::platform
