// The file system calls as macOS names them.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/files_variant.h"

namespace corvane::platform {

// Apple's fsync only hands the data to the drive, which may keep it in its
// cache across a power loss.
bool FlushPastDriveCache(int fd) { return fcntl(fd, F_FULLFSYNC) == 0; }

timespec ModifiedTime(const struct stat& st) { return st.st_mtimespec; }
timespec ChangedTime(const struct stat& st) { return st.st_ctimespec; }

}  // namespace corvane::platform
