#include "events/subscriptions.h"

#include <algorithm>

#include <fmt/format.h>

#include "events/event_json.h"

namespace corvane {
namespace {

// One event as the stream carries it. The data is compact JSON: one line.
std::string EventText(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// What a subscriber that fell behind gets in place of what it missed.
const std::string kResync = EventText("resync", ResyncData());

// A queue that held this much once gives its memory back when emptied.
constexpr std::size_t kKeptQueueCapacity = 64 << 10;

}  // namespace

// ---- One subscriber ----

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

std::shared_ptr<Subscription> Subscribers::Add(std::function<void()> gone) {
  std::shared_ptr<Subscription> subscription(new Subscription(std::move(gone)));
  subscribers_.push_back(subscription);
  return subscription;
}

void Subscribers::Publish(std::string_view name, std::string_view data) {
  const std::string text = EventText(name, data);
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    if (s && s->primed()) s->Queue(text, queue_bytes_);
  }
}

bool Subscribers::AnyWaiting() {
  return std::any_of(subscribers_.begin(), subscribers_.end(), [](const auto& weak) {
    std::shared_ptr<Subscription> s = weak.lock();
    return s && !s->primed();
  });
}

void Subscribers::Prime(std::string_view name, std::string_view data) {
  const std::string text = EventText(name, data);
  for (const auto& weak : subscribers_) {
    std::shared_ptr<Subscription> s = weak.lock();
    if (s && s->Prime()) s->Queue(text, queue_bytes_);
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
  for (const auto& weak : subscribers_)
    if (std::shared_ptr<Subscription> s = weak.lock()) all.push_back(std::move(s));
  subscribers_.clear();
  return all;
}

void Subscribers::EndAll(std::span<const std::shared_ptr<Subscription>> ending) {
  for (const auto& s : ending) s->End();
}

}  // namespace corvane
