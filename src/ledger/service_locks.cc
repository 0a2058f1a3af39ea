/*
 * Changes of different services run side by side and those that share one take turns: one mutex
 * guards the state, and a release wakes all waiters to test their own conditions again.
 */
#include "ledger/service_locks.h"

#include <algorithm>

namespace corvane {

void ServiceLocks::Lock(const std::vector<std::string>& services) {
  if (services.empty()) return;
  std::unique_lock lock(mu_);
  // A waiting LockAll holds back new changes too, or a steady run of them could starve it.
  changed_.wait(lock, [&] {
    return !all_ && all_waiting_ == 0 &&
           std::none_of(services.begin(), services.end(), [&](const std::string& s) { return busy_.contains(s); });
  });
  busy_.insert(services.begin(), services.end());
}

void ServiceLocks::Unlock(const std::vector<std::string>& services) {
  if (services.empty()) return;
  std::lock_guard lock(mu_);
  for (const std::string& s : services)
    if (auto it = busy_.find(s); it != busy_.end()) busy_.erase(it);
  changed_.notify_all();
}

void ServiceLocks::LockAll() {
  std::unique_lock lock(mu_);
  ++all_waiting_;
  changed_.wait(lock, [&] { return !all_ && busy_.empty(); });
  --all_waiting_;
  all_ = true;
}

void ServiceLocks::UnlockAll() {
  std::lock_guard lock(mu_);
  all_ = false;
  changed_.notify_all();
}

}  // namespace corvane
