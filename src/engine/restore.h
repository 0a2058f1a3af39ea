// Puts network services back as a snapshot says, touching only what differs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/snapshot.h"

namespace corvane {

// Restores every service of `snapshot` that the machine still lists: each
// kind's host, port and state, the bypass list, the PAC URL and its state,
// and auto-discovery. The current settings are read first, all at once; a
// failed read fails the restore before anything changes. Only what differs
// is changed; a service's dependent invocations run in order (a set of a
// proxy or of the PAC URL turns it on, so turning it off comes after), and
// everything else runs at once, all services together.
//
// Fails, after everything else has been restored, naming what was not: a
// failed invocation, a service the machine no longer lists, a service whose
// snapshot carries a read error, an authenticated proxy (whose password
// cannot be set back; its host, port and state are restored).
// `unfinished`, when given, receives the names of the services whose
// restore failed (all of them when the reads failed), which a caller may try
// again later.
Status RestoreSnapshot(const Snapshot& snapshot, std::vector<std::string>* unfinished = nullptr);

}  // namespace corvane
