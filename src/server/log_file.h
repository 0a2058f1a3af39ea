// The server's own log file (`corvane server --log-file PATH`). Standard
// output and standard error, where the logger and the server's last line
// go, are pointed at the file; on each SIGHUP the file is opened again by
// its name and they are pointed at the new one. newsyslog renames the log
// and sends SIGHUP: the next entry lands in a fresh file while the server,
// its clients and their connections carry on.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane {

// Opens `path` for appending (creating it with bits 0644 when missing;
// never through a symbolic link, and only in a folder that no one but root
// and this process's user can change: base/state_dir.h),
// points standard output and standard error at it, and starts the thread
// that reopens it on SIGHUP. Call it before any other thread starts:
// SIGHUP is blocked in the calling thread, so in every thread started after
// it, and only the reopening thread takes it. (Children started by the
// engine begin with no signal blocked.)
Status UseLogFile(const std::string& path);

}  // namespace corvane
