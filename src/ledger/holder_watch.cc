// The holders' watcher: one thread waits for the end of every hold's
// client, while there are any, and hands the holds of those that ended to
// the give-back thread.
#include <fmt/format.h>

#include "base/process_watch.h"
#include "ledger/ledger.h"

namespace corvane {

void Ledger::WatchLocked() {
  if (stopped_) return;
  if (watching_) {
    watch_wake_.Wake();
    return;
  }
  const std::string failure = "restore_on_exit: cannot watch the holders";
  if (Status opened = watch_wake_.Open(); !opened) {
    options_.log(fmt::format("{}: {}", failure, opened.error().text()));
    return;
  }
  watching_ = StartThread(&Ledger::WatchLoop, failure);
}

void Ledger::WatchLoop() {
  ProcessWatch watch;
  for (;;) {
    std::vector<ProcessIdentity> clients;
    {
      std::lock_guard lock(mu_);
      for (const HoldRecord& hold : state_.holds)
        if (!hold.ended) clients.push_back(hold.holder.process);
      if (stopped_ || clients.empty()) {
        watching_ = false;
        return;
      }
    }
    watch.Watch(clients);
    const std::vector<ProcessIdentity> ended = watch.Wait(watch_wake_.read_fd());
    watch_wake_.Drain();
    if (!ended.empty()) HoldersEnded(ended);
  }
}

void Ledger::HoldersEnded(const std::vector<ProcessIdentity>& ended) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  bool any = false;
  for (HoldRecord& hold : state_.holds) {
    if (hold.ended || std::find(ended.begin(), ended.end(), hold.holder.process) == ended.end()) continue;
    // Saved with the give-back that follows: a restart finds the client
    // gone all the same.
    hold.ended = true;
    any = true;
  }
  if (any) GiveBackLocked();
}

}  // namespace corvane
