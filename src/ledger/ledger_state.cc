/*
 * Finds records by walking the ledger's vectors, and makes a service record when there is none.
 * What the lookups return points into those vectors, so adding or removing a record can leave it
 * dangling.
 */
#include "ledger/ledger_state.h"

#include <algorithm>

namespace corvane {

bool ServiceRecord::Marked() const {
  return std::any_of(marks.begin(), marks.end(), [](const auto& mark) { return mark.has_value(); });
}

std::optional<std::size_t> HoldRecord::IndexOf(std::string_view service) const {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].Name == service) return i;
  return std::nullopt;
}

ServiceRecord* LedgerState::FindService(std::string_view name) {
  for (ServiceRecord& r : services)
    if (r.name == name) return &r;
  return nullptr;
}

const ServiceRecord* LedgerState::FindService(std::string_view name) const {
  return const_cast<LedgerState*>(this)->FindService(name);
}

ServiceRecord& LedgerState::ServiceOrNew(const std::string& name) {
  if (ServiceRecord* found = FindService(name)) return *found;
  ServiceRecord r;
  // The settings carry the name as well as the record. The new record has no mark yet, and
  // CheckLedger refuses it until one is set.
  r.name = r.user.Name = r.helper_set.Name = r.before_set.Name = name;
  services.push_back(std::move(r));
  return services.back();
}

HoldRecord* LedgerState::FindHold(std::uint64_t id) {
  for (HoldRecord& h : holds)
    if (h.id == id) return &h;
  return nullptr;
}

const HoldRecord* LedgerState::FindHold(std::uint64_t id) const { return const_cast<LedgerState*>(this)->FindHold(id); }

std::uint64_t LedgerState::HighestId() const {
  std::uint64_t highest = 0;
  for (const HoldRecord& h : holds) highest = std::max(highest, h.id);
  // Marks count too, since one may name a higher id than any hold still in the list.
  for (const ServiceRecord& r : services)
    for (const auto& mark : r.marks)
      if (mark) highest = std::max(highest, mark->owner);
  return highest;
}

}  // namespace corvane
