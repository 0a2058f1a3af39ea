// The helper's kept snapshot: the user's own settings of every service the
// helper has changed since the last restore, kept in a file of the state
// directory, and the hold that restores them when a client process ends.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/state_dir.h"
#include "engine/snapshot.h"

namespace corvane {

// What a change is about to set, so that a kept setting that already is the
// helper's own is kept switched off.
struct OwnSettings {
  std::string server;  // host:port of POST /proxy, as the client gave it
  std::string url;     // the PAC URL of POST /pac, as the client gave it
};

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  // Opens the state folder `dir` (base/state_dir.h: created when missing,
  // refused when someone else could change it: "state folder error: ...")
  // and loads its file kept.json, if any. A file that is not a regular one
  // of at most 4 MiB, or that cannot be read or parsed, is set aside under
  // another name and logged without a word of what it holds; nothing of it
  // is restored. An empty `dir` keeps the snapshot in memory only.
  static Result<std::shared_ptr<Keeper>> Open(const std::string& dir);

  // At start: a hold whose process is gone restores the kept snapshot at
  // once (and logs it); one whose process still runs is watched again.
  void Resume();

  // Before a change to `services`: those not kept yet are read, all at
  // once, and kept. A failed read fails the change before anything runs.
  Status BeforeChange(const std::vector<std::string>& services, const OwnSettings& own);

  // Restores the kept snapshot when process `pid` ends. A hold for another
  // process replaces it. Fails when the process cannot be identified.
  Status Hold(pid_t pid);

  // Ends the hold, if any, without restoring.
  void EndHold();

  // Restores the kept snapshot, forgets what was restored and ends the
  // hold. Nothing kept: success, nothing run. A service whose restore
  // failed stays kept, so that a later restore can try again.
  Status RestoreKept();

 private:
  explicit Keeper(std::optional<StateDir> dir) : dir_(std::move(dir)) {}
  std::string FilePath() const;
  // Writes the kept snapshot atomically, or removes the file when nothing
  // is kept; a failure is logged. Called with mu_ held.
  void SaveLocked();
  // Starts watching the hold's process, stopping any earlier watcher.
  // Called with mu_ held.
  void WatchLocked();
  void StopWatchLocked();
  // What the watcher calls when the process of hold `generation` ended.
  void HolderEnded(unsigned long generation, long long pid);
  // Restores while restore_mu_ is held.
  Status RestoreKeptLocked();

  const std::optional<StateDir> dir_;  // none: kept in memory only
  // A restore holds it alone; changes share it while they keep settings,
  // so that no change keeps a service a running restore then forgets.
  std::shared_mutex restore_mu_;
  std::mutex mu_;          // everything below
  std::condition_variable captured_;
  Snapshot kept_;
  std::vector<std::string> capturing_;  // services being read for keeping
  unsigned long generation_ = 0;        // of the hold; a new hold or its end raises it
  int wake_fd_ = -1;                    // wakes the current hold's watcher
};

}  // namespace corvane
