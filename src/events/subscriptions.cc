/*
 * Carries event text from the feed to each client. A new subscription waits unprimed, and Publish
 * passes it over until Prime queues its first text, or Add does so at once for a resumed one.
 * Queue then gathers text under the subscription's own mutex and calls the ready callback, and the
 * client empties it with Take. Once a stream has ended, Queue drops whatever else comes.
 */
#include "events/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "events/event_json.h"

namespace corvane {
namespace {

// What a subscriber that fell behind gets in place of what it missed. It
// carries no id: the client keeps the id of the last event it had, and
// resumes from there.
std::string ResyncText() {
  return EventText(std::nullopt, "resync", StampData("resync", std::chrono::system_clock::now(), ResyncData()));
}

// A queue that held this much once gives its memory back when emptied.
constexpr std::size_t kKeptQueueCapacity = 64 << 10;

}  // namespace

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- One subscriber ----

bool EventFilter::Passes(const ToldEvent& event) const {
  const bool own = !Contains(std::vector<std::string>(std::begin(kFilterableTypes), std::end(kFilterableTypes)),
                             event.type);
  if (own) return true;
  if (!types.empty() && !Contains(types, event.type)) return false;
  // An event that names no service cannot be matched against the list, so it passes a filter on
  // services too.
  if (services.empty() || event.services.empty()) return true;
  return std::any_of(event.services.begin(), event.services.end(),
                     [&](const std::string& service) { return Contains(services, service); });
}

Subscription::~Subscription() {
  if (gone_) gone_();
}

void Subscription::OnReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  ready_ = std::move(ready);
}

bool Subscription::Take(std::string& out) {
  std::lock_guard lock(mu_);
  told_ = false;
  // Text is handed over even when the stream has ended, so a closing or resync event still reaches
  // the client along with the true result.
  out += queued_;
  queued_.clear();
  if (queued_.capacity() > kKeptQueueCapacity) std::string().swap(queued_);
  return ended_;
}

void Subscription::Queue(std::string_view text, std::size_t limit) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  // An empty queue takes text of any size. With a limit of 100, 80 bytes queued and 30 more
  // arriving make 110, which ends the stream; the same 30 after a Take are simply queued.
  if (!queued_.empty() && queued_.size() + text.size() > limit) {
    // What it missed cannot be told in part: it starts again from a
    // reading of its own.
    ResyncText().swap(queued_);
    ended_ = true;
  } else {
    queued_ += text;
  }
  TellLocked();
}

void Subscription::End() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = true;
  TellLocked();
}

bool Subscription::primed() {
  std::lock_guard lock(mu_);
  return primed_;
}

bool Subscription::Prime() {
  std::lock_guard lock(mu_);
  if (primed_) return false;
  primed_ = true;
  return true;
}

void Subscription::TellLocked() {
  // The callback runs with mu_ held, so it must not call back into this subscription. Without a
  // callback told_ stays false, and the next text after one is set is told of.
  if (!told_ && ready_) {
    told_ = true;
    ready_();
  }
}

// ---- Every subscriber ----

Status Subscribers::HasRoom() {
  if (Prune() >= most_) return Fail(fmt::format("events: too many subscribers (at most {})", most_));
  return {};
}

std::shared_ptr<Subscription> Subscribers::Add(EventFilter filter, std::function<void()> gone, bool reset,
                                               const std::vector<const ToldEvent*>* resumed) {
  std::shared_ptr<Subscription> subscription(new Subscription(std::move(filter), std::move(gone)));
  subscription->reset_ = reset;
  if (resumed) {
    // Primed here, so that a later Subscribers::Prime does not send it a first event as well.
    subscription->Prime();
    // What it missed is taken whatever its size, as a first event is.
    std::string missed;
    for (const ToldEvent* event : *resumed)
      if (subscription->filter_.Passes(*event)) missed += event->text;
    // The retry text goes out even when the filter lets none of the missed events through.
    subscription->Queue(RetryText() + missed, SIZE_MAX);
  }
  subscribers_.push_back(subscription);
  return subscription;
}

void Subscribers::Publish(const ToldEvent& event) {
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    if (s && s->primed() && s->filter_.Passes(event)) s->Queue(event.text, queue_bytes_);
  }
}

bool Subscribers::AnyWaiting() {
  return std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& weak) {
    std::shared_ptr<Subscription> s = weak.lock();
    return s && !s->primed();
  });
}

void Subscribers::Prime(std::string_view first, std::string_view first_reset) {
  const std::string text = RetryText() + std::string(first);
  const std::string reset = RetryText() + std::string(first_reset);
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    // Prime returns true just once for each subscription, so those already following get nothing
    // here.
    if (s && s->Prime()) s->Queue(s->reset_ ? reset : text, queue_bytes_);
  }
}

std::size_t Subscribers::Prune() {
  std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
  return subscribers_.size();
}

std::size_t Subscribers::Count() const {
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& s) { return !s.expired(); }));
}

std::vector<std::shared_ptr<Subscription>> Subscribers::TakeAll() {
  std::vector<std::shared_ptr<Subscription>> all;
  // The shared pointers keep each subscription alive until EndAll is done with it.
  for (const auto& weak : subscribers_)
    if (std::shared_ptr<Subscription> s = weak.lock()) all.push_back(std::move(s));
  subscribers_.clear();
  return all;
}

void Subscribers::EndAll(std::span<const std::shared_ptr<Subscription>> ending, std::string_view last) {
  for (const auto& s : ending) {
    // With SIZE_MAX as the limit, the last event cannot push out what is still queued. It must
    // come before End, after which Queue ignores text.
    if (s->primed()) s->Queue(last, SIZE_MAX);
    s->End();
  }
}

}  // namespace corvane
