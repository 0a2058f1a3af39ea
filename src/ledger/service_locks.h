// Which services a change holds: a change takes all of its services at
// once or waits, so that no other change of those services runs between
// its reading, its recording and its sets. A restore of everything takes
// every service, waiting for the changes under way to end and keeping
// later ones waiting until it has ended.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class ServiceLocks {
 public:
  void Lock(const std::vector<std::string>& services);
  void Unlock(const std::vector<std::string>& services);
  void LockAll();
  void UnlockAll();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::multiset<std::string> busy_;  // a name may repeat: a change lists a service once, but tests may not
  bool all_ = false;                 // one holds every service
  int all_waiting_ = 0;              // ... or waits to: later changes wait behind it
};

// Holds services until it goes.
class ServiceLock {
 public:
  ServiceLock(ServiceLocks& locks, std::vector<std::string> services) : locks_(locks), services_(std::move(services)) {
    locks_.Lock(services_);
  }
  ~ServiceLock() { locks_.Unlock(services_); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  ServiceLocks& locks_;
  std::vector<std::string> services_;
};

}  // namespace corvane
