// What a client knows from one event stream, and whether the stream let it
// know it truthfully: every service's settings, rebuilt from the first
// "settings" and the changes since, and every event by id. Each event is
// checked as it comes (ids that grow, data that begins with its type and a
// time, no change from a value no earlier event showed, a put, conflict or
// hold_ended after the changes it names); what is wrong is kept as a fault.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_stream.h"

namespace support {

class EventFollower {
 public:
  // Takes in the next event of the stream.
  void TakeIn(const StreamEvent& event);

  // Every service's settings by name, without the name (the order of
  // services is no change).
  const nlohmann::json& Listing() const { return services_; }
  const std::map<std::string, nlohmann::json>& told() const { return told_; }
  const std::string& last_id() const { return last_id_; }
  // What was wrong, one line a fault, in the order found.
  const std::vector<std::string>& faults() const { return faults_; }

  // GET /services's body as Listing writes it.
  static nlohmann::json ListingOf(const std::string& services_body);

 private:
  void Fault(const std::string& what, const StreamEvent& event);
  // The "changed" event that `data[key]` names, told before it; null when
  // there is none.
  const nlohmann::json* Earlier(const nlohmann::json& data, const char* key) const;

  nlohmann::json services_ = nlohmann::json::object();
  std::map<std::string, nlohmann::json> told_;
  std::string last_id_;
  std::vector<std::string> faults_;
};

}  // namespace support
