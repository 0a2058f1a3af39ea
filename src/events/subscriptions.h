// The clients that follow the event feed: each one's queue of event text,
// bounded in bytes, and the set of them, bounded in number. A subscriber
// gets, first, one event of its own (the settings as they were read when it
// came, or the events it missed when it resumes), then every event told
// after that that its filter lets through, in order. One that falls so far
// behind that its queue would pass its bound gets a "resync" event in place
// of what it missed, and its stream ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event_history.h"

namespace corvane {

// Which events a subscriber wants: of these types and about these services
// (each list empty: any). The stream's own events (its first "settings",
// "resync", "closing") come whatever the filter.
struct EventFilter {
  std::vector<std::string> types;
  std::vector<std::string> services;

  bool Passes(const ToldEvent& event) const;
};

// The event types a filter may name.
inline constexpr std::string_view kFilterableTypes[] = {"changed", "added",    "removed",    "put",
                                                        "conflict", "hold_ended", "read_failed"};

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
  friend class Subscribers;
  Subscription(EventFilter filter, std::function<void()> gone)
      : filter_(std::move(filter)), gone_(std::move(gone)) {}
  // Queues `text`, or when the queue would pass `limit` bytes, ends the
  // stream with a resync event in place of everything queued.
  void Queue(std::string_view text, std::size_t limit);
  // Ends the stream after what is queued.
  void End();
  // Whether it has had its first event.
  bool primed();
  // Marks it as having had its first event; false when it had already.
  bool Prime();
  // Tells `ready_` of new text, unless told since the last Take. With mu_
  // held.
  void TellLocked();

  const EventFilter filter_;
  bool reset_ = false;  // its first event tells that what it knew is replaced
  std::function<void()> gone_;  // called when it is destroyed
  std::mutex mu_;  // everything below
  std::string queued_;
  bool primed_ = false;  // it has had its first event
  bool ended_ = false;
  bool told_ = false;  // ready_ was called since the last Take
  std::function<void()> ready_;
};

// Every subscriber of one feed. Not synchronized: its owner calls it under
// a lock of its own, so that what it tells comes to each subscriber in one
// order.
class Subscribers {
 public:
  // At most `most` subscribers, each queue at most `queue_bytes` of event
  // text (its first event is taken whatever its size).
  Subscribers(std::size_t most, std::size_t queue_bytes) : most_(most), queue_bytes_(queue_bytes) {}

  // Fails when the cap has been reached (by subscribers still alive).
  Status HasRoom();
  // A new subscriber; `gone` is called when it is destroyed. With
  // `resumed`, it has had its first event: these events it missed, each as
  // its filter lets through. With `reset`, its first event is Prime's
  // `first_reset`.
  std::shared_ptr<Subscription> Add(EventFilter filter, std::function<void()> gone, bool reset = false,
                                    const std::vector<const ToldEvent*>* resumed = nullptr);

  // Sends `event` to every subscriber that has had its first event and
  // whose filter lets it through.
  void Publish(const ToldEvent& event);
  // Whether any subscriber waits for its first event.
  bool AnyWaiting();
  // Gives every subscriber that waits for its first event the text `first`,
  // or `first_reset` to one that asked to resume from an event not kept.
  void Prime(std::string_view first, std::string_view first_reset);

  // Forgets the subscribers that are gone; how many remain.
  std::size_t Prune();
  // Subscribers still alive.
  std::size_t Count() const;
  // Forgets every subscriber and gives them back, for EndAll once the
  // owner's lock is released.
  std::vector<std::shared_ptr<Subscription>> TakeAll();
  // Ends each stream after `last` (for one that has had its first event):
  // nothing more comes to it.
  static void EndAll(std::span<const std::shared_ptr<Subscription>> ending, std::string_view last);

 private:
  std::size_t most_;
  std::size_t queue_bytes_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
};

}  // namespace corvane
