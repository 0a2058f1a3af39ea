// The recent events of the feed, kept so that a client that lost its
// connection can resume where it left off: it names the last event it had
// (the stream's Last-Event-ID) and gets every event after it. The history is
// bounded in bytes; a client whose last event is older than what is kept, or
// unknown here (another run of the helper), starts again from a reading.
//
// Event ids are numbers that only grow: the microseconds since the Unix
// epoch at which the event was told, or one more than the last id when the
// clock has not moved on. So an id from an earlier run of the helper is
// older than anything this run told, and is never taken for one of its.
//
// Not synchronized: its owner calls it under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using EventId = std::uint64_t;

// One event as the stream carries it, with what a filter looks at.
struct ToldEvent {
  EventId id = 0;
  std::string type;
  std::vector<std::string> services;  // the services it is about; none for the stream's own
  std::string text;                   // "id: …\nevent: …\ndata: …\n\n"
};

class EventHistory {
 public:
  using Clock = std::chrono::system_clock;

  explicit EventHistory(std::size_t most_bytes) : most_bytes_(most_bytes) {}

  // The id of an event told at `now`: greater than every id before it.
  EventId NextId(Clock::time_point now);
  // The last id given; 0 before the first.
  EventId last_id() const { return last_id_; }

  // From now on, everything after the last id is kept: a reading of every
  // service has been told (as the stream's first event) at last_id().
  void Begin();
  // Keeps `event`, letting go of the oldest past the bound.
  void Keep(ToldEvent event);

  // The events after `id`, in order, when every one of them is kept; none
  // when `id` is older than what is kept, newer than the last, or nothing
  // has begun.
  std::optional<std::vector<const ToldEvent*>> After(EventId id) const;

 private:
  std::size_t most_bytes_;
  EventId last_id_ = 0;
  // Every event after this id is kept; unset until Begin.
  std::optional<EventId> kept_after_;
  std::deque<ToldEvent> events_;
  std::size_t bytes_ = 0;
};

}  // namespace corvane
