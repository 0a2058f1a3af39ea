#include "engine/runner.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/networksetup.h"

namespace corvane {
namespace {

// The error queue and completion counter of one call. Its capacity is never
// exceeded since each worker puts at most one error. Workers hold it through
// a shared_ptr, so it outlives a caller that returned on the first error.
class WorkerGroup {
 public:
  // The starting thread holds one count of its own until every worker is
  // started, so the count cannot reach zero while workers remain to start.
  WorkerGroup() = default;

  void Add() {
    std::lock_guard lock(mu_);
    ++pending_;
  }

  // A worker's (or the starter's) end: its error, if any, goes into the
  // queue; whoever lowers the count to zero closes the queue.
  void Done(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    if (error) errors_.push_back(std::move(*error));
    if (--pending_ == 0) closed_ = true;
    cv_.notify_all();
  }

  // The first error put, as soon as there is one; nothing once the queue
  // closes empty.
  std::optional<Error> TakeFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !errors_.empty() || closed_; });
    if (errors_.empty()) return std::nullopt;
    return errors_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> errors_;
  int pending_ = 1;
  bool closed_ = false;
};

// Starts `work` on a thread of its own. Should the system refuse a thread,
// the work runs on the caller's thread instead, so that nothing is lost.
void StartWorker(std::function<void()> work) {
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    work();
  }
}

// Starts one worker per item, then waits for the first error or the end.
template <class Items, class Work>
Status RunAll(const Items& items, Work work) {
  auto group = std::make_shared<WorkerGroup>();
  for (const auto& item : items) {
    group->Add();
    StartWorker([group, item, work] { group->Done(work(item)); });
  }
  group->Done(std::nullopt);
  if (std::optional<Error> first = group->TakeFirst()) return std::unexpected(std::move(*first));
  return {};
}

// The invocation arguments: the option, the service, then the values.
std::vector<std::string> InvocationArguments(const ArgumentList& list, const std::string& service) {
  std::vector<std::string> args;
  args.reserve(list.size() + 1);
  args.push_back(list.front());
  args.push_back(service);
  args.insert(args.end(), list.begin() + 1, list.end());
  return args;
}

}  // namespace

Status execNetworksetupConcurrent(const std::string& service, const ArgumentLists& lists) {
  return RunAll(*lists, [service, lists](const ArgumentList& list) -> std::optional<Error> {
    std::vector<std::string> args = InvocationArguments(list, service);
    // Captured, not discarded: the tool reports some failures only in
    // what it prints.
    Result<std::string> run = RunNetworksetup(args);
    if (run) return std::nullopt;
    return Error::Wrap(fmt::format("执行 networksetup {} 时出错，服务 {}: ", BracketList(args), service),
                       std::move(run.error()));
  });
}

Status execForServices(const std::vector<std::string>& services, const ArgumentLists& lists) {
  return RunAll(services, [lists](const std::string& service) -> std::optional<Error> {
    Status status = execNetworksetupConcurrent(service, lists);
    if (status) return std::nullopt;
    return std::move(status.error());
  });
}

}  // namespace corvane
