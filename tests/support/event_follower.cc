#include "support/event_follower.h"

#include <exception>

namespace support {

using nlohmann::json;

json EventFollower::ListingOf(const std::string& services_body) {
  json by_name = json::object();
  const json listed = json::parse(services_body.substr(0, services_body.rfind('\n')), nullptr, false);
  if (!listed.is_object() || !listed.contains("services")) return by_name;
  for (json s : listed["services"]) {
    const std::string name = s["name"];
    s.erase("name");
    by_name[name] = s;
  }
  return by_name;
}

void EventFollower::Fault(const std::string& what, const StreamEvent& event) {
  faults_.push_back(what + ": " + event.name + " " + event.id + " " + event.data);
}

void EventFollower::TakeIn(const StreamEvent& event) {
  const json data = json::parse(event.data, nullptr, false);
  if (!data.is_object()) return Fault("data that is not a JSON object", event);
  if (data.value("type", "") != event.name) Fault("data of another type", event);
  if (!data.contains("time") || !data["time"].is_string()) Fault("no time", event);
  if (!event.id.empty()) {
    if (!last_id_.empty() && std::stoull(event.id) <= std::stoull(last_id_))
      Fault("an id not after " + last_id_, event);
    last_id_ = event.id;
    told_[event.id] = data;
  }
  const std::string service = data.value("service", "");
  if (event.name == "settings") {
    services_ = json::object();
    for (json s : data["services"]) {
      const std::string name = s["name"];
      s.erase("name");
      services_[name] = s;
    }
  } else if (event.name == "changed") {
    if (!services_.contains(service)) return Fault("a change of a service never shown", event);
    json& s = services_[service];
    for (const std::string field : data["fields"]) {
      if (data["old"][field] != s[field]) Fault("a change from a value never shown", event);
      s[field] = data["new"][field];
    }
  } else if (event.name == "added") {
    services_[service] = data["settings"];
  } else if (event.name == "removed") {
    services_.erase(service);
  } else if (event.name == "put" || event.name == "conflict") {
    const std::string field = data["field"];
    const bool put = event.name == "put";
    const json* change = Earlier(data, put ? "put_back" : "kept");
    if (!change) return Fault("no earlier change that it names", event);
    if ((*change)["new"][field] != data["value"]) Fault("its change set another value", event);
    if ((*change)["by"] != (put ? "helper" : "other")) Fault("its change by the wrong side", event);
    if (put) {
      const json* undid = Earlier(data, "undid");
      if (!undid) return Fault("no earlier change that it undid", event);
      if ((*undid)["new"][field] != data["was"]) Fault("what it undid set another value", event);
      if ((*undid)["by"] != "other") Fault("what it undid was not another program's", event);
    }
  } else if (event.name == "hold_ended") {
    for (const auto& id : data["put_back"]) {
      auto it = told_.find(std::to_string(id.get<unsigned long long>()));
      if (it == told_.end() || it->second["by"] != "helper") Fault("no earlier change of the helper's it names", event);
    }
    for (const auto& given : data["gave_back"])
      for (const auto& [field, value] : given["settings"].items())
        if (services_[given["service"].get<std::string>()][field] != value)
          Fault("given back before a change showed it", event);
  } else if (event.name == "error") {
    Fault("an event named error, which EventSource takes for a failed connection", event);
  }
}

const json* EventFollower::Earlier(const json& data, const char* key) const {
  if (!data.contains(key) || !data[key].is_number_unsigned()) return nullptr;
  auto it = told_.find(std::to_string(data[key].get<unsigned long long>()));
  return it == told_.end() || it->second["type"] != "changed" ? nullptr : &it->second;
}

}  // namespace support
