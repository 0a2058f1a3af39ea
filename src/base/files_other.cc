// The file system calls as POSIX names them (Linux, the BSDs).
#include <sys/stat.h>

#include <ctime>

#include "base/files_variant.h"

namespace corvane::platform {

// fsync is as far as the system goes.
bool FlushPastDriveCache(int) { return false; }

timespec ModifiedTime(const struct stat& st) { return st.st_mtim; }
timespec ChangedTime(const struct stat& st) { return st.st_ctim; }

}  // namespace corvane::platform
