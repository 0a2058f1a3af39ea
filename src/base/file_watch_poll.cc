// FileWatch where the system tells no file's changes: never armed, so the
// shared wait (file_watch.cc) looks at the file every second.
#include "base/platform.h"

namespace corvane::platform {

bool FileWatch::Arm() { return false; }
void FileWatch::Disarm() {}
FileWatch::Native FileWatch::WaitNative(int, int) { return Native::kLost; }

}  // namespace corvane::platform
