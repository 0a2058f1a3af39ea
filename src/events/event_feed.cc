#include "events/event_feed.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/fields.h"
#include "engine/settings_diff.h"
#include "engine/snapshot.h"
#include "events/event_json.h"

namespace corvane {

std::shared_ptr<EventFeed> EventFeed::Create(EventFeedOptions options) {
  return std::shared_ptr<EventFeed>(new EventFeed(std::move(options)));
}

EventFeed::~EventFeed() = default;

Result<std::shared_ptr<Subscription>> EventFeed::Subscribe(SubscribeRequest request) {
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
  auto gone = [feed = weak_from_this()] {
    if (std::shared_ptr<EventFeed> self = feed.lock()) self->Wake();
  };
  if (request.last_event_id) {
    if (std::optional<std::vector<const ToldEvent*>> missed = history_.After(*request.last_event_id))
      return subscribers_.Add(std::move(request.filter), std::move(gone), false, &*missed);
  }
  std::shared_ptr<Subscription> subscription =
      subscribers_.Add(std::move(request.filter), std::move(gone), request.last_event_id.has_value());
  // A running thread reads again for the newcomer's first event.
  wake_.Wake();
  return subscription;
}

Status EventFeed::HasRoom() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("events: the server is closing");
  return subscribers_.HasRoom();
}

EventId EventFeed::TellLocked(std::string_view type, std::string_view data, std::vector<std::string> services) {
  const auto now = std::chrono::system_clock::now();
  ToldEvent event;
  event.id = history_.NextId(now);
  event.type = type;
  event.services = std::move(services);
  event.text = EventText(event.id, type, StampData(type, now, data));
  subscribers_.Publish(event);
  const EventId id = event.id;
  history_.Keep(std::move(event));
  return id;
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
  Subscribers::EndAll(ending, EventText(std::nullopt, "closing",
                                        StampData("closing", std::chrono::system_clock::now(), ClosingData())));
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
  if (!last_) return;  // never followed: nothing to mark or tell
  switch (event.kind) {
    case Kind::kSetting:
      return own_.Notice(event);
    case Kind::kSet:
      own_.Notice(event);
      return own_ended_.notify_all();
    case Kind::kPut:
    case Kind::kConflict:
    case Kind::kHoldEnded:
      return TellLedgerLocked(event);
  }
}

EventId EventFeed::TellChangedLocked(const ServiceChange& change, std::string_view by) {
  const EventId id = TellLocked("changed", ChangedData(change, by), {change.service});
  for (Field field : change.fields) {
    Shown& shown = shown_[{change.service, field}];
    shown = {id, shown.id, change.before};
  }
  return id;
}

EventId EventFeed::ShowLocked(const ServiceSettings& value, Field field, std::string_view by) {
  auto it = std::find_if(last_->Services.begin(), last_->Services.end(),
                         [&](const ServiceSettings& s) { return s.Name == value.Name; });
  if (it == last_->Services.end()) return 0;
  if (SameField(*it, value, field)) return shown_[{value.Name, field}].id;
  ServiceChange change{ServiceChange::Kind::kChanged, value.Name, *it, *it, {field}};
  CopyField(value, change.after, field);
  CopyField(value, *it, field);
  return TellChangedLocked(change, by);
}

void EventFeed::TellLedgerLocked(const LedgerEvent& event) {
  using Kind = LedgerEvent::Kind;
  if (event.kind == Kind::kHoldEnded) {
    // What the hold gave back is told first, as the helper's change.
    std::vector<EventId> changes;
    std::vector<std::string> services;
    for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i) {
      services.push_back(event.values[i].Name);
      for (Field field : kAllFields)
        if (event.fields[i] & Bit(field))
          if (const EventId id = ShowLocked(event.values[i], field, "helper")) changes.push_back(id);
    }
    for (const auto& [service, fields] : event.left) services.push_back(service);
    TellLocked("hold_ended", HoldEndedData(event, changes), std::move(services));
    return;
  }
  if (event.values.empty() || event.fields.empty()) return;
  const ServiceSettings& value = event.values[0];
  for (Field field : kAllFields) {
    if (!(event.fields[0] & Bit(field))) continue;
    EventId undid = 0, change = 0;
    if (event.kind == Kind::kConflict) {
      // The other program's value stays: the change that set it.
      change = ShowLocked(event.other, field, "other");
    } else {
      auto it = std::find_if(last_->Services.begin(), last_->Services.end(),
                             [&](const ServiceSettings& s) { return s.Name == value.Name; });
      const Shown shown = shown_[{value.Name, field}];
      if (it != last_->Services.end() && SameField(*it, value, field) && shown.before_id != 0 &&
          SameField(shown.before, event.other, field)) {
        // A reading told both already: the other program's change, then
        // the put-back.
        undid = shown.before_id;
        change = shown.id;
      } else {
        undid = ShowLocked(event.other, field, "other");
        change = ShowLocked(value, field, "helper");
      }
    }
    TellLocked(event.kind == Kind::kPut ? "put" : "conflict", GuardData(event, field, undid, change), {value.Name});
  }
}

void EventFeed::TellReadingLocked(Snapshot now, std::uint64_t read_from) {
  // A newcomer's first event is the reading as GET /services shows it.
  std::optional<Snapshot> first;
  if (subscribers_.AnyWaiting()) first = now;
  // A service that could not be read keeps its last known settings: its
  // followers learn that they may be stale.
  for (const ServiceSettings& s : now.Services)
    if (!s.Error.empty()) TellLocked("read_failed", ReadFailedData(Error(s.Error), s.Name), {s.Name});

  if (!last_) {
    last_ = CarryForward(Snapshot{}, std::move(now));
  } else {
    for (const ServiceChange& change : TakeChanges(&*last_, std::move(now))) {
      if (change.kind != ServiceChange::Kind::kChanged) {
        const EventId id = TellLocked(ChangeType(change.kind), ServiceData(change), {change.service});
        for (Field field : kAllFields) shown_[{change.service, field}] = {id, 0, {}};
        continue;
      }
      // One event for what the helper changed, one for what others did.
      ServiceChange own = change, other = change;
      own.fields.clear();
      other.fields.clear();
      for (Field field : change.fields)
        (own_.Claim(change.service, field, change.after, read_from) ? own : other).fields.push_back(field);
      for (const auto& [part, by] : {std::pair{&own, "helper"}, std::pair{&other, "other"}})
        if (!part->fields.empty()) TellChangedLocked(*part, by);
    }
  }
  own_.Expire();

  if (first) {
    // The reading's own id: a subscriber that resumes from it gets what
    // came after.
    const auto time = std::chrono::system_clock::now();
    const EventId id = history_.NextId(time);
    history_.Begin();
    subscribers_.Prime(EventText(id, "settings", StampData("settings", time, SettingsData(*first))),
                       EventText(id, "settings", StampData("settings", time, SettingsData(*first, true))));
  }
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
        // Nobody follows: nothing is watched. The last reading and the
        // history stay, so that the next reading tells what changed
        // meanwhile, and a subscriber that resumes misses nothing told.
        running_ = false;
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
        TellReadingLocked(std::move(*now), started);
      } else {
        options_.log("events: " + now.error().text());
        TellLocked("read_failed", ReadFailedData(now.error()), {});
      }
    }
    const SettingsWatch::Wake wake = watch.Next();
    wake_.Drain();
    due = wake != SettingsWatch::Wake::kStopped;
  }
}

}  // namespace corvane
