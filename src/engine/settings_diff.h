// What changed between two readings of every service's settings: per
// service, each field (fields.h) whose value differs, and the services that
// came or went. Pure functions over snapshots, so that whoever reads the
// settings (the command line's watch, the helper) tells changes the same way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fields.h"
#include "engine/snapshot.h"

namespace corvane {

struct ServiceChange {
  enum class Kind { kChanged, kAdded, kRemoved };
  Kind kind = Kind::kChanged;
  std::string service{};
  // The service as it was and as it is: `before` is empty for an added
  // service, `after` for a removed one.
  ServiceSettings before{}, after{};
  // kChanged: the fields whose values differ, in kAllFields order; never
  // empty. Empty for the other kinds.
  std::vector<Field> fields{};
};

// The changes from `before` to `after`: first, in `after`'s order, each
// added service and each service with changed fields, then, in `before`'s
// order, each removed service. A service whose read failed (Error set) in
// either reading has no field compared, since its values are not what the
// machine holds; it is still added or removed. A name listed twice counts
// once, as first listed. The order of services is not a change.
std::vector<ServiceChange> DiffSnapshots(const Snapshot& before, const Snapshot& after);

// The reading to compare the next one with: `after`, except that a service
// whose read failed in it keeps its settings from `before`, when `before`
// has it, so that a failed read is no change and a later good one is
// compared with the last known settings.
Snapshot CarryForward(const Snapshot& before, Snapshot after);

// The changes from `*last` to `now`, after which `*last` is the reading to
// compare the next one with (CarryForward): one step of whoever follows the
// settings.
std::vector<ServiceChange> TakeChanges(Snapshot* last, Snapshot now);

// What a change is called where it is told: "changed", "added" or
// "removed".
std::string_view ChangeType(ServiceChange::Kind kind);

// The change as one JSON object, compact: for a changed service
//   {"service":S,"fields":[F,…],"old":{F:V,…},"new":{F:V,…}}
// with each F a FieldName, in kAllFields order, and each V as a service's
// JSON form writes the field; for an added or removed service
//   {"service":S,"settings":{"web":…,…,"auto_discovery":…}}
// with its settings (the current or the last known ones) as members named
// as in a service's JSON form, and "error" as their last member when its
// read failed. `more`, when given, writes members of its own before the
// object ends.
std::string ChangeObject(const ServiceChange& change, const std::function<void(JsonWriter& w)>& more = {});

}  // namespace corvane
