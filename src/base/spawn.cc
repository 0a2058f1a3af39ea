// What a spawned child starts with, alike on every platform.
#include <spawn.h>

#include <csignal>

#include "base/platform.h"

namespace corvane::platform {

int SetChildSignalDefaults(posix_spawnattr_t* attr) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (const int err = posix_spawnattr_setsigmask(attr, &none)) return err;
  if (const int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  return posix_spawnattr_setflags(attr,
                                  static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | ExtraSpawnFlags()));
}

}  // namespace corvane::platform
