// The helper's event feed: every change of any service's settings, told to
// the clients that follow it as server-sent events. One thread watches the
// preferences file while anyone follows, reads every service when it
// changes and tells the differences, each marked as the helper's own or
// another program's (own_changes.h); the ledger's events (a guard's puts
// and conflicts, a hold's end) are told as they happen.
//
// Each subscriber (subscriptions.h) gets, first, the settings of every
// service as one "settings" event, then every event after that reading, in
// order; what each event holds is written by event_json.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/wake_pipe.h"
#include "engine/read.h"
#include "engine/settings_watch.h"
#include "events/own_changes.h"
#include "events/subscriptions.h"
#include "ledger/ledger.h"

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
  explicit EventFeed(EventFeedOptions options)
      : options_(std::move(options)),
        subscribers_(options_.max_subscribers, options_.queue_bytes),
        own_(options_.own_grace) {}

  // Wakes the watch thread: a subscriber came or left.
  void Wake();
  // The watch thread: reads and tells, while anyone follows.
  void Loop();
  // Tells what changed from the last reading to `now`, and gives `now` to
  // the subscribers that wait for their first event. With mu_ held.
  void TellReadingLocked(Snapshot now);

  EventFeedOptions options_;
  std::mutex mu_;  // everything below
  std::condition_variable own_ended_;  // the helper's invocations have ended
  Subscribers subscribers_;
  std::optional<Snapshot> last_;  // the last reading, while the thread runs
  OwnChanges own_;
  WakePipe wake_;  // wakes the watch thread
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace corvane
