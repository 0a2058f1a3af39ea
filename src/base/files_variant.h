// What each platform's files_*.cc gives files.cc: the few calls of the file
// system that the platforms name or offer differently.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace corvane::platform {

// Flushes the file `fd` past the drive's own cache where the platform has a
// call for it (macOS's F_FULLFSYNC). False where it has none or the file
// system refuses it; SyncFile then falls back to fsync.
bool FlushPastDriveCache(int fd);

// The modification and status-change times of `st`.
timespec ModifiedTime(const struct stat& st);
timespec ChangedTime(const struct stat& st);

}  // namespace corvane::platform
