// Descriptors kept from children where pipe2 makes a pipe closed on exec in
// one step (Linux, the BSDs).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.h"

namespace corvane::platform {

int OpenPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
short ExtraSpawnFlags() { return 0; }

}  // namespace corvane::platform
