/*
 * Matches services of two snapshots by name and renders each difference as JSON. DiffSnapshots
 * walks the later snapshot for additions and field changes, then the earlier one for removals.
 * TakeChanges runs it and then CarryForward, so a caller that follows the settings keeps one
 * Snapshot between steps. ChangeObject works from the settings copied into a change, so the
 * snapshots need not outlive the diff.
 */
#include "engine/settings_diff.h"

#include <string_view>

#include "base/json_writer.h"

namespace corvane {
namespace {

// The first service named `name`, or null.
const ServiceSettings* Find(const Snapshot& snapshot, const std::string& name) {
  for (const ServiceSettings& s : snapshot.Services)
    if (s.Name == name) return &s;
  return nullptr;
}

// Whether `s` is the first service of `snapshot` with its name.
bool FirstOfItsName(const Snapshot& snapshot, const ServiceSettings& s) { return Find(snapshot, s.Name) == &s; }

// {"service":NAME, then what `rest` writes}.
template <class Rest>
std::string Object(const std::string& service, Rest rest) {
  // `rest` writes into the object while it is still open, so it has to close every array and
  // object it begins.
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("service");
  w.String(service);
  rest(w);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::vector<ServiceChange> DiffSnapshots(const Snapshot& before, const Snapshot& after) {
  std::vector<ServiceChange> changes;
  for (const ServiceSettings& now : after.Services) {
    // The check compares addresses, so `now` must stay a reference into `after.Services`; a copy
    // would match nothing and every service would be skipped.
    if (!FirstOfItsName(after, now)) continue;
    const ServiceSettings* was = Find(before, now.Name);
    if (was == nullptr) {
      changes.push_back({.kind = ServiceChange::Kind::kAdded, .service = now.Name, .after = now});
      continue;
    }
    // Comes after the test for an added service, so a new service that could not be read is still
    // reported.
    if (!was->Error.empty() || !now.Error.empty()) continue;
    ServiceChange change{.kind = ServiceChange::Kind::kChanged, .service = now.Name, .before = *was, .after = now};
    for (Field field : kAllFields)
      if (!SameField(*was, now, field)) change.fields.push_back(field);
    if (!change.fields.empty()) changes.push_back(std::move(change));
  }
  for (const ServiceSettings& was : before.Services)
    if (FirstOfItsName(before, was) && Find(after, was.Name) == nullptr)
      changes.push_back({.kind = ServiceChange::Kind::kRemoved, .service = was.Name, .before = was});
  return changes;
}

Snapshot CarryForward(const Snapshot& before, Snapshot after) {
  for (ServiceSettings& now : after.Services) {
    if (now.Error.empty()) continue;
    // Replaces the whole element, Error included. If the earlier reading had failed too, its Error
    // stays and the next diff skips the service again.
    if (const ServiceSettings* was = Find(before, now.Name)) now = *was;
  }
  return after;
}

std::vector<ServiceChange> TakeChanges(Snapshot* last, Snapshot now) {
  // The diff has to come first: the next statement overwrites `*last` and moves from `now`.
  std::vector<ServiceChange> changes = DiffSnapshots(*last, now);
  *last = CarryForward(*last, std::move(now));
  return changes;
}

std::string_view ChangeType(ServiceChange::Kind kind) {
  switch (kind) {
    case ServiceChange::Kind::kAdded:
      return "added";
    case ServiceChange::Kind::kRemoved:
      return "removed";
    case ServiceChange::Kind::kChanged:
      break;
  }
  return "changed";
}

std::string ChangeObject(const ServiceChange& change, const std::function<void(JsonWriter& w)>& more) {
  if (change.kind != ServiceChange::Kind::kChanged) {
    const bool added = change.kind == ServiceChange::Kind::kAdded;
    return Object(change.service, [&](JsonWriter& w) {
      w.Key("settings");
      WriteService(w, added ? change.after : change.before, false);
      if (more) more(w);
    });
  }
  return Object(change.service, [&](JsonWriter& w) {
    w.Key("fields");
    w.BeginArray();
    for (Field field : change.fields) w.String(FieldName(field));
    w.EndArray();
    // Pointers keep the pair from copying both ServiceSettings.
    for (const auto& [key, settings] : {std::pair{"old", &change.before}, std::pair{"new", &change.after}}) {
      w.Key(key);
      w.BeginObject();
      for (Field field : change.fields) {
        w.Key(FieldName(field));
        WriteFieldValue(w, *settings, field);
      }
      w.EndObject();
    }
    if (more) more(w);
  });
}

}  // namespace corvane
