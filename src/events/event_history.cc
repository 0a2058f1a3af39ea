/*
 * Hands out growing event ids and keeps a run of events bounded in bytes, with kept_after_ marking
 * the point after which none is missing.
 */
#include "events/event_history.h"

#include <algorithm>

namespace corvane {

EventId EventHistory::NextId(Clock::time_point now) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  last_id_ = std::max<EventId>(micros > 0 ? static_cast<EventId>(micros) : 0, last_id_ + 1);
  return last_id_;
}

void EventHistory::Begin() {
  if (!kept_after_) kept_after_ = last_id_;
}

void EventHistory::Keep(ToldEvent event) {
  if (!kept_after_) return;
  bytes_ += event.text.size();
  events_.push_back(std::move(event));
  while (bytes_ > most_bytes_ && !events_.empty()) {
    // Resuming after the dropped event itself still misses nothing, so its id becomes the new
    // lower limit; an event larger than the whole bound drops itself too.
    kept_after_ = events_.front().id;
    bytes_ -= events_.front().text.size();
    events_.pop_front();
  }
}

std::optional<std::vector<const ToldEvent*>> EventHistory::After(EventId id) const {
  if (!kept_after_ || id < *kept_after_ || id > last_id_) return std::nullopt;
  std::vector<const ToldEvent*> after;
  auto it = std::upper_bound(events_.begin(), events_.end(), id,
                             [](EventId wanted, const ToldEvent& e) { return wanted < e.id; });
  // These point into events_, so they hold only until Keep drops those events.
  for (; it != events_.end(); ++it) after.push_back(&*it);
  return after;
}

}  // namespace corvane
