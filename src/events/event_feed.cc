#include "events/event_feed.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "engine/fields.h"
#include "engine/settings_diff.h"
#include "engine/snapshot.h"

namespace corvane {
namespace {

// One event as the stream carries it. The data is compact JSON: one line.
std::string EventText(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// What a subscriber that fell behind gets in place of what it missed.
const std::string kResync = EventText("resync", R"({"reason":"the client fell behind; read GET /services again"})");

// A queue that held this much once gives its memory back when emptied.
constexpr std::size_t kKeptQueueCapacity = 64 << 10;

// {"service":S,"fields":[F,…],"settings":{F:V,…}}: `fields` of `s`.
void WriteFields(JsonWriter& w, const ServiceSettings& s, FieldSet fields, bool with_values) {
  w.BeginObject();
  w.Key("service");
  w.String(s.Name);
  w.Key("fields");
  w.BeginArray();
  for (Field field : kAllFields)
    if (fields & Bit(field)) w.String(FieldName(field));
  w.EndArray();
  if (with_values) {
    w.Key("settings");
    w.BeginObject();
    for (Field field : kAllFields) {
      if (!(fields & Bit(field))) continue;
      w.Key(FieldName(field));
      WriteFieldValue(w, s, field);
    }
    w.EndObject();
  }
  w.EndObject();
}

// A guard's put or conflict: {"service":S,"field":F,"value":V,"was":V,"pid":P}:
// the value the guard puts back and the other program's value it replaces
// (a put), or the other program's value that stays (a conflict).
std::string GuardData(const LedgerEvent& event) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  if (!event.values.empty() && !event.fields.empty()) {
    for (Field field : kAllFields) {
      if (!(event.fields[0] & Bit(field))) continue;
      w.Key("service");
      w.String(event.values[0].Name);
      w.Key("field");
      w.String(FieldName(field));
      w.Key("value");
      WriteFieldValue(w, event.values[0], field);
      if (event.kind == LedgerEvent::Kind::kPut) {
        w.Key("was");
        WriteFieldValue(w, event.other, field);
      }
      break;
    }
  }
  w.Key("pid");
  w.Int(event.pid);
  w.EndObject();
  return w.Take();
}

// {"pid":P,"gave_back":[{"service":S,"fields":[…],"settings":{…}},…],
//  "left":[{"service":S,"fields":[…]},…]}
std::string HoldEndedData(const LedgerEvent& event) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("pid");
  w.Int(event.pid);
  w.Key("gave_back");
  w.BeginArray();
  for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i)
    WriteFields(w, event.values[i], event.fields[i], true);
  w.EndArray();
  w.Key("left");
  w.BeginArray();
  for (const auto& [service, fields] : event.left) {
    ServiceSettings named;
    named.Name = service;
    WriteFields(w, named, fields, false);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace

// ---- One subscriber ----

Subscription::~Subscription() {
  // The watch thread sees that one fewer follows, and ends with the last.
  if (std::shared_ptr<EventFeed> feed = feed_.lock()) feed->Wake();
}

void Subscription::OnReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  ready_ = std::move(ready);
}

bool Subscription::Take(std::string& out) {
  std::lock_guard lock(mu_);
  told_ = false;
  out += queued_;
  queued_.clear();
  if (queued_.capacity() > kKeptQueueCapacity) std::string().swap(queued_);
  return ended_;
}

void Subscription::Queue(std::string_view text, std::size_t limit) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  if (!queued_.empty() && queued_.size() + text.size() > limit) {
    // What it missed cannot be told in part: it starts again from a
    // reading of its own.
    std::string(kResync).swap(queued_);
    ended_ = true;
  } else {
    queued_ += text;
  }
  if (!told_ && ready_) {
    told_ = true;
    ready_();
  }
}

void Subscription::End(std::string_view last) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  queued_ += last;
  ended_ = true;
  if (!told_ && ready_) {
    told_ = true;
    ready_();
  }
}

// ---- The feed ----

std::shared_ptr<EventFeed> EventFeed::Create(EventFeedOptions options) {
  return std::shared_ptr<EventFeed>(new EventFeed(std::move(options)));
}

EventFeed::~EventFeed() = default;

Result<std::shared_ptr<Subscription>> EventFeed::Subscribe() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("events: the server is closing");
  std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
  if (subscribers_.size() >= options_.max_subscribers)
    return Fail(fmt::format("events: too many subscribers (at most {})", options_.max_subscribers));
  if (Status opened = wake_.Open(); !opened)
    return Fail(fmt::format("events: cannot watch the settings: {}", opened.error().text()));
  std::shared_ptr<Subscription> subscription(new Subscription(weak_from_this()));
  if (!running_) {
    try {
      std::thread([self = shared_from_this()] { self->Loop(); }).detach();
    } catch (const std::system_error& e) {
      return Fail(fmt::format("events: cannot watch the settings: {}", e.what()));
    }
    running_ = true;
  }
  subscribers_.push_back(subscription);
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
    for (const auto& weak : subscribers_)
      if (std::shared_ptr<Subscription> s = weak.lock()) ending.push_back(std::move(s));
    subscribers_.clear();
  }
  Wake();
  for (const auto& s : ending) s->End("");
}

std::size_t EventFeed::SubscriberCount() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& s) { return !s.expired(); }));
}

bool EventFeed::Watching() {
  std::lock_guard lock(mu_);
  return running_;
}

void EventFeed::PublishLocked(std::string_view name, std::string_view data) {
  const std::string text = EventText(name, data);
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    if (!s) continue;
    bool primed;
    {
      std::lock_guard lock(s->mu_);
      primed = s->primed_;
    }
    if (primed) s->Queue(text, options_.queue_bytes);
  }
}

void EventFeed::Notice(const LedgerEvent& event) {
  using Kind = LedgerEvent::Kind;
  std::lock_guard lock(mu_);
  if (!running_) return;  // nobody follows: nothing to mark or tell
  switch (event.kind) {
    case Kind::kSetting:
    case Kind::kSet:
      for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i) {
        for (Field field : kAllFields) {
          if (!(event.fields[i] & Bit(field))) continue;
          const auto key = std::pair(event.values[i].Name, static_cast<int>(field));
          if (event.kind == Kind::kSetting) {
            own_[key] = Own{event.values[i], std::nullopt};
            ++own_started_;
          } else if (auto it = own_.find(key); it != own_.end()) {
            it->second.until = Clock::now() + options_.own_grace;
          }
        }
      }
      if (event.kind == Kind::kSet) own_ended_.notify_all();
      return;
    case Kind::kPut:
      return PublishLocked("put", GuardData(event));
    case Kind::kConflict:
      return PublishLocked("conflict", GuardData(event));
    case Kind::kHoldEnded:
      return PublishLocked("hold_ended", HoldEndedData(event));
  }
}

bool EventFeed::OwnLocked(const std::string& service, Field field, const ServiceSettings& now) {
  auto it = own_.find({service, static_cast<int>(field)});
  if (it == own_.end()) return false;
  const Own& own = it->second;
  // While its invocations run, whatever the field holds is a step of the
  // helper's; once they have ended, only what it set is, for a short while.
  const bool landed = SameField(now, own.after, field);
  const bool running = !own.until;
  const bool fresh = running || Clock::now() <= *own.until;
  if (landed || !fresh) own_.erase(it);
  return running || (landed && fresh);
}

void EventFeed::TellReadingLocked(Snapshot now) {
  // A newcomer's first event is the reading as GET /services shows it.
  std::string first;
  if (std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& weak) {
        std::shared_ptr<Subscription> s = weak.lock();
        if (!s) return false;
        std::lock_guard lock(s->mu_);
        return !s->primed_;
      }))
    first = EventText("settings", ToJson(now, JsonWriter::Style::kCompact));

  if (!last_) {
    last_ = CarryForward(Snapshot{}, std::move(now));
  } else {
    for (const ServiceChange& change : TakeChanges(&*last_, std::move(now))) {
      if (change.kind != ServiceChange::Kind::kChanged) {
        PublishLocked(change.kind == ServiceChange::Kind::kAdded ? "added" : "removed", ChangeObject(change));
        continue;
      }
      // One event for what the helper changed, one for what others did.
      ServiceChange own = change, other = change;
      own.fields.clear();
      other.fields.clear();
      for (Field field : change.fields) (OwnLocked(change.service, field, change.after) ? own : other).fields.push_back(field);
      for (const auto& [part, by] : {std::pair{&own, "helper"}, std::pair{&other, "other"}}) {
        if (part->fields.empty()) continue;
        PublishLocked("changed", ChangeObject(*part, [by](JsonWriter& w) {
                        w.Key("by");
                        w.String(by);
                      }));
      }
    }
  }
  const auto at = Clock::now();
  std::erase_if(own_, [&](const auto& entry) { return entry.second.until && at > *entry.second.until; });

  if (first.empty()) return;
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    if (!s) continue;
    {
      std::lock_guard lock(s->mu_);
      if (s->primed_) continue;
      s->primed_ = true;
    }
    s->Queue(first, options_.queue_bytes);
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
      std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
      if (stopped_ || subscribers_.empty()) {
        // Nobody follows: nothing is watched, and the next subscriber
        // starts from a reading of its own.
        running_ = false;
        last_.reset();
        own_.clear();
        return;
      }
      // Woken by a subscriber's coming or going: read only for a newcomer.
      if (!due)
        due = std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& weak) {
          std::shared_ptr<Subscription> s = weak.lock();
          if (!s) return false;
          std::lock_guard lock(s->mu_);
          return !s->primed_;
        });
    }
    // A change of the helper's own is read once it has ended, not halfway:
    // a reading waits for one under way, and one that a change of the
    // helper's began during is read again (twice at most, so that a busy
    // helper cannot hold the stream up).
    for (int tries = 0; due; ++tries) {
      std::uint64_t started = 0;
      {
        std::unique_lock lock(mu_);
        own_ended_.wait_for(lock, options_.own_wait, [&] {
          return stopped_ || std::none_of(own_.begin(), own_.end(), [](const auto& o) { return !o.second.until; });
        });
        started = own_started_;
      }
      Result<Snapshot> now = QueryAllServices(options_.engine);
      std::lock_guard lock(mu_);
      if (own_started_ != started && tries < 2) continue;
      due = false;
      if (now) {
        TellReadingLocked(std::move(*now));
      } else {
        options_.log("events: " + now.error().text());
        JsonWriter w(JsonWriter::Style::kCompact);
        w.BeginObject();
        w.Key("message");
        w.String(now.error().text());
        w.EndObject();
        PublishLocked("error", w.str());
      }
    }
    const SettingsWatch::Wake wake = watch.Next();
    wake_.Drain();
    due = wake != SettingsWatch::Wake::kStopped;
  }
}

}  // namespace corvane
