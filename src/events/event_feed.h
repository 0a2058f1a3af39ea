// The helper's event feed: every change of any service's settings, told to
// the clients that follow it as server-sent events. One thread watches the
// preferences file while anyone follows, reads every service when it
// changes and tells the differences, each marked as the helper's own or
// another program's (own_changes.h); the ledger's events (a guard's puts
// and conflicts, a hold's end) are told as they happen.
//
// Each subscriber (subscriptions.h) gets, first, the settings of every
// service as one "settings" event, then every event after that reading, in
// order; what each event holds is written by event_json.h. Every event has
// an id, and the recent ones are kept (event_history.h): a subscriber that
// names the last event it had gets, first, the events after it instead.
// The last reading and the history outlast the watch: when the last
// subscriber leaves, watching stops, and the next reading tells what
// changed meanwhile.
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
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/wake_pipe.h"
#include "engine/read.h"
#include "engine/settings_diff.h"
#include "engine/settings_watch.h"
#include "events/event_history.h"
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
  // How much event text is kept for subscribers that resume.
  std::size_t history_bytes = 1 << 20;
  std::function<void(std::string_view message)> log = [](std::string_view) {};
};

// What a subscriber asks for: the events its filter lets through, and, with
// `last_event_id`, those after that event rather than a reading first.
struct SubscribeRequest {
  EventFilter filter;
  std::optional<EventId> last_event_id;
};

class EventFeed : public std::enable_shared_from_this<EventFeed> {
 public:
  static std::shared_ptr<EventFeed> Create(EventFeedOptions options);
  ~EventFeed();
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // A new subscriber, whose first event comes once the services have been
  // read (or, resuming, the events it missed, at once); fails past the
  // subscriber cap, or when the feed cannot watch.
  Result<std::shared_ptr<Subscription>> Subscribe(SubscribeRequest request = {});
  // Whether Subscribe would find room (for a HEAD request).
  Status HasRoom();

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
        history_(options_.history_bytes),
        own_(options_.own_grace) {}

  // Wakes the watch thread: a subscriber came or left.
  void Wake();
  // The watch thread: reads and tells, while anyone follows.
  void Loop();
  // Tells what changed from the last reading to `now`, which a reading
  // begun at own_.started() == `read_from` made, and gives `now` to the
  // subscribers that wait for their first event. With mu_ held.
  void TellReadingLocked(Snapshot now, std::uint64_t read_from);
  // Tells the event `type` with `data`, about `services`, to every
  // subscriber, and keeps it for those that resume. With mu_ held.
  EventId TellLocked(std::string_view type, std::string_view data, std::vector<std::string> services);
  // Tells `change`, a change of one service's fields by `by`, and marks its
  // fields as shown by it. With mu_ held.
  EventId TellChangedLocked(const ServiceChange& change, std::string_view by);
  // Brings `field` of the service `value` names, as the events have shown
  // it, to `value`'s, by a "changed" event by `by` where it differs.
  // Returns the id of the event that shows the field at that value (0 when
  // no event has, or the service is unknown). With mu_ held.
  EventId ShowLocked(const ServiceSettings& value, Field field, std::string_view by);
  // The ledger's event `event` of the guard or a hold's end, told after
  // the changes it follows from. With mu_ held.
  void TellLedgerLocked(const LedgerEvent& event);

  EventFeedOptions options_;
  std::mutex mu_;  // everything below
  std::condition_variable own_ended_;  // the helper's invocations have ended
  Subscribers subscribers_;
  std::optional<Snapshot> last_;  // the last reading, as the events have told it
  // For each service's field, the event that last showed it and the one
  // before, with the value that one showed: a put refers to the change it
  // undid even when a reading told both before the guard did.
  struct Shown {
    EventId id = 0;
    EventId before_id = 0;
    ServiceSettings before;
  };
  std::map<std::pair<std::string, Field>, Shown> shown_;
  EventHistory history_;
  OwnChanges own_;
  WakePipe wake_;  // wakes the watch thread
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace corvane
