// The helper's event feed: every change of any service's settings, told to
// the clients that follow it as server-sent events. One thread watches the
// preferences file while anyone follows, reads every service when it
// changes and tells the differences, each marked as the helper's own or
// another program's; the ledger's events (a guard's puts and conflicts, a
// hold's end) are told as they happen.
//
// Each subscriber gets, first, the settings of every service as one
// "settings" event, then every event after that reading, in order. Its
// queue is bounded: a subscriber that falls that far behind gets a
// "resync" event in place of what it missed, and its stream ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wake_pipe.h"
#include "ledger/ledger.h"
#include "engine/read.h"
#include "engine/settings_watch.h"

namespace corvane {

struct EventFeedOptions {
  Engine engine;
  // The file to watch, and how often every service is read when it shows
  // nothing.
  SettingsWatchOptions watch;
  // Subscribers at most at one time.
  std::size_t max_subscribers = 256;
  // What one subscriber's queue holds at most, in bytes of event text (its
  // first event is taken whatever its size).
  std::size_t queue_bytes = 256 << 10;
  // How long a reading waits for the helper's own invocations to end, so
  // that a change of its own is told whole rather than in steps.
  std::chrono::milliseconds own_wait{5000};
  // How long after the helper's own invocations have ended a change of a
  // field they set to what they set is still taken for theirs: the file
  // settles and the services are read within it.
  std::chrono::milliseconds own_grace{10000};
  std::function<void(std::string_view message)> log = [](std::string_view) {};
};

class EventFeed;

// One client's stream of event text. Any thread may call its members.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // `ready` is called, from the feed's threads, when text arrives and has
  // not been told of since the last Take. Null stops the calls: once it
  // returns, no call runs or will.
  void OnReady(std::function<void()> ready);
  // Appends what has come to `out`; true once the stream has ended (it fell
  // behind, or the feed stopped): then nothing more comes.
  bool Take(std::string& out);

 private:
  friend class EventFeed;
  explicit Subscription(std::weak_ptr<EventFeed> feed) : feed_(std::move(feed)) {}
  // Queues `text`, or when the queue would pass `limit` bytes, ends the
  // stream with a resync event in place of everything queued.
  void Queue(std::string_view text, std::size_t limit);
  void End(std::string_view last);

  std::weak_ptr<EventFeed> feed_;
  std::mutex mu_;  // everything below
  std::string queued_;
  bool primed_ = false;  // it has had its first event
  bool ended_ = false;
  bool told_ = false;  // ready_ was called since the last Take
  std::function<void()> ready_;
};

class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  static std::shared_ptr<EventFeed> Create(EventFeedOptions options);
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // A new subscriber, whose first event comes once the services have been
  // read; fails past the subscriber cap, or when the feed cannot watch.
  Result<std::shared_ptr<Subscription>> Subscribe();

  // What the ledger tells: the helper's own changes mark what the next
  // readings show as the helper's; a guard's puts and conflicts and a
  // hold's end go to every subscriber.
  void Notice(const LedgerEvent& event);

  // Ends every stream and the watch (for a server that closes).
  void Stop();

  // For tests: subscribers now, and whether the watch thread runs.
  std::size_t SubscriberCount();
  bool Watching();

 private:
  friend class Subscription;
  explicit EventFeed(EventFeedOptions options) : options_(std::move(options)) {}

  // Sends the event `name` with `data` to every subscriber that has had its
  // first event. With mu_ held.
  void PublishLocked(std::string_view name, std::string_view data);
  // Wakes the watch thread: a subscriber came or left.
  void Wake();
  // The watch thread: reads and tells, while anyone follows.
  void Loop();
  // Tells what changed from the last reading to `now`, and gives `now` to
  // the subscribers that wait for their first event. With mu_ held.
  void TellReadingLocked(Snapshot now);
  // Whether a change of `field` of `service` to `now` is the helper's own.
  // With mu_ held.
  bool OwnLocked(const std::string& service, Field field, const ServiceSettings& now);

  using Clock = std::chrono::steady_clock;
  // A field the helper sets or has just set, and until when a change of it
  // is taken for the helper's (open-ended while its invocations run).
  struct Own {
    ServiceSettings after;
    std::optional<Clock::time_point> until;
  };

  EventFeedOptions options_;
  std::mutex mu_;  // everything below
  std::condition_variable own_ended_;  // the helper's invocations have ended
  std::vector<std::weak_ptr<Subscription>> subscribers_;
  std::optional<Snapshot> last_;  // the last reading, while the thread runs
  std::map<std::pair<std::string, int>, Own> own_;
  std::uint64_t own_started_ = 0;  // fields the helper has begun to set, ever
  WakePipe wake_;  // wakes the watch thread
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace corvane
