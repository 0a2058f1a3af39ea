// What the ledger knows, as plain data: per service, the user's own values
// and who set each field; per hold, its client and what it set.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process_watch.h"
#include "engine/fields.h"
#include "engine/snapshot.h"
#include "engine/tool_options.h"

namespace corvane {

// The client a hold lasts for: its process, and the user it ran as when it
// connected (none in a file written before holds kept it). Each user's holds
// are their own: a user's restore ends only theirs.
struct Holder {
  ProcessIdentity process;
  std::optional<uid_t> uid;

  bool operator==(const Holder&) const = default;
};

inline int FieldIndex(Field field) { return static_cast<int>(field); }

// Who set one field, as far as the helper knows.
struct FieldMark {
  // The hold whose value the field holds; 0: a change without a hold.
  std::uint64_t owner = 0;
  // Set, but not known to have landed: the field may still hold, in whole
  // or in part, the value it had before.
  bool in_flight = false;
  // From the oldest file form, which kept no values: whatever the field
  // holds counts as the helper's.
  bool from_old_file = false;

  bool operator==(const FieldMark&) const = default;
};

struct ServiceRecord {
  std::string name;
  ServiceSettings user;        // the user's own value of each marked field
  ServiceSettings helper_set;  // what the helper last set in each marked field
  ServiceSettings before_set;  // what each marked field held before that set
  std::array<std::optional<FieldMark>, 6> marks;

  bool Marked() const;
};

// What a guarded hold knows of services: those a new one may be (every
// listed one when `device` is empty), and those there were.
struct HoldGuard {
  std::string device;
  bool only_active = false;
  std::vector<std::string> seen;
};

struct HoldRecord {
  std::uint64_t id = 0;
  Holder holder;
  bool ended = false;                   // its client has ended; its settings are not all back yet
  std::vector<ServiceSettings> values;  // what it set, per service
  std::vector<FieldSet> fields;         // which fields of each it set

  std::optional<HoldGuard> guard;  // a guarded hold's
  // Kept in memory only: whether the file says `ended` yet, the fields a guard left to another program, and
  // when it put each field back within the last minute.
  std::map<std::string, FieldSet> yielded;
  std::map<std::pair<std::string, int>, std::vector<std::chrono::steady_clock::time_point>> puts;
  bool ended_saved = false;

  // The index of `service` in `values`, when the hold set any of its fields.
  std::optional<std::size_t> IndexOf(std::string_view service) const;
};

struct LedgerState {
  std::vector<ServiceRecord> services;
  std::vector<HoldRecord> holds;

  ServiceRecord* FindService(std::string_view name);
  const ServiceRecord* FindService(std::string_view name) const;
  // The service's record, made (unmarked) when there is none.
  ServiceRecord& ServiceOrNew(const std::string& name);
  HoldRecord* FindHold(std::uint64_t id);
  const HoldRecord* FindHold(std::uint64_t id) const;
  // The largest id a hold or a mark names.
  std::uint64_t HighestId() const;
  bool empty() const { return services.empty() && holds.empty(); }
};

}  // namespace corvane
