#include "events/event_feed.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/settings_diff.h"
#include "engine/snapshot.h"
#include "events/event_json.h"

namespace corvane {

std::shared_ptr<EventFeed> EventFeed::Create(EventFeedOptions options) {
  return std::shared_ptr<EventFeed>(new EventFeed(std::move(options)));
}

EventFeed::~EventFeed() = default;

Result<std::shared_ptr<Subscription>> EventFeed::Subscribe() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("events: the server is closing");
  if (Status room = subscribers_.HasRoom(); !room) return std::unexpected(std::move(room.error()));
  if (Status opened = wake_.Open(); !opened)
    return Fail(fmt::format("events: cannot watch the settings: {}", opened.error().text()));
  if (!running_) {
    try {
      std::thread([self = shared_from_this()] { self->Loop(); }).detach();
    } catch (const std::system_error& e) {
      return Fail(fmt::format("events: cannot watch the settings: {}", e.what()));
    }
    running_ = true;
  }
  // The watch thread sees that one fewer follows, and ends with the last.
  std::shared_ptr<Subscription> subscription = subscribers_.Add([feed = weak_from_this()] {
    if (std::shared_ptr<EventFeed> self = feed.lock()) self->Wake();
  });
  // A running thread reads again for the newcomer's first event.
  wake_.Wake();
  return subscription;
}

void EventFeed::Wake() { wake_.Wake(); }

void EventFeed::Stop() {
  std::vector<std::shared_ptr<Subscription>> ending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    own_ended_.notify_all();
    ending = subscribers_.TakeAll();
  }
  Wake();
  Subscribers::EndAll(ending);
}

std::size_t EventFeed::SubscriberCount() {
  std::lock_guard lock(mu_);
  return subscribers_.Count();
}

bool EventFeed::Watching() {
  std::lock_guard lock(mu_);
  return running_;
}

void EventFeed::Notice(const LedgerEvent& event) {
  using Kind = LedgerEvent::Kind;
  std::lock_guard lock(mu_);
  if (!running_) return;  // nobody follows: nothing to mark or tell
  switch (event.kind) {
    case Kind::kSetting:
      return own_.Notice(event);
    case Kind::kSet:
      own_.Notice(event);
      return own_ended_.notify_all();
    case Kind::kPut:
      return subscribers_.Publish("put", GuardData(event));
    case Kind::kConflict:
      return subscribers_.Publish("conflict", GuardData(event));
    case Kind::kHoldEnded:
      return subscribers_.Publish("hold_ended", HoldEndedData(event));
  }
}

void EventFeed::TellReadingLocked(Snapshot now) {
  // A newcomer's first event is the reading as GET /services shows it.
  std::optional<std::string> first;
  if (subscribers_.AnyWaiting()) first = SettingsData(now);

  if (!last_) {
    last_ = CarryForward(Snapshot{}, std::move(now));
  } else {
    for (const ServiceChange& change : TakeChanges(&*last_, std::move(now))) {
      if (change.kind != ServiceChange::Kind::kChanged) {
        subscribers_.Publish(change.kind == ServiceChange::Kind::kAdded ? "added" : "removed", ServiceData(change));
        continue;
      }
      // One event for what the helper changed, one for what others did.
      ServiceChange own = change, other = change;
      own.fields.clear();
      other.fields.clear();
      for (Field field : change.fields)
        (own_.Claim(change.service, field, change.after) ? own : other).fields.push_back(field);
      for (const auto& [part, by] : {std::pair{&own, "helper"}, std::pair{&other, "other"}})
        if (!part->fields.empty()) subscribers_.Publish("changed", ChangedData(*part, by));
    }
  }
  own_.Expire();

  if (first) subscribers_.Prime("settings", *first);
}

void EventFeed::Loop() {
  // Watching starts before the first reading, so that a change made while
  // it runs is read again.
  SettingsWatch watch(options_.watch, wake_.read_fd());
  bool due = true;  // a reading is due
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || subscribers_.Prune() == 0) {
        // Nobody follows: nothing is watched, and the next subscriber
        // starts from a reading of its own.
        running_ = false;
        last_.reset();
        own_.Clear();
        return;
      }
      // Woken by a subscriber's coming or going: read only for a newcomer.
      if (!due) due = subscribers_.AnyWaiting();
    }
    // A change of the helper's own is read once it has ended, not halfway:
    // a reading waits for one under way, and one that a change of the
    // helper's began during is read again (twice at most, so that a busy
    // helper cannot hold the stream up).
    for (int tries = 0; due; ++tries) {
      std::uint64_t started = 0;
      {
        std::unique_lock lock(mu_);
        own_ended_.wait_for(lock, options_.own_wait, [&] { return stopped_ || !own_.Running(); });
        started = own_.started();
      }
      Result<Snapshot> now = QueryAllServices(options_.engine);
      std::lock_guard lock(mu_);
      if (own_.started() != started && tries < 2) continue;
      due = false;
      if (now) {
        TellReadingLocked(std::move(*now));
      } else {
        options_.log("events: " + now.error().text());
        subscribers_.Publish("error", ErrorData(now.error().text()));
      }
    }
    const SettingsWatch::Wake wake = watch.Next();
    wake_.Drain();
    due = wake != SettingsWatch::Wake::kStopped;
  }
}

}  // namespace corvane
