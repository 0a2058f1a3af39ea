/*
 * Decides where marked fields go when holds end or settings are restored, without changing the
 * ledger. The planners walk the marks of each service, pick fields by owner, and take each value
 * from an heir hold or from the user's own. A plan's `want` and `fields` run in step, one pair for
 * each service with a picked field. The planners do not look at current settings: whether a field
 * still holds the helper's value is answered apart, by HelperValueStands.
 */
#include "ledger/ledger_rules.h"

#include <fmt/format.h>

#include <set>

namespace corvane {

bool HelperValueStands(const ServiceRecord& record, Field field, const ServiceSettings& now) {
  const std::optional<FieldMark>& mark = record.marks[FieldIndex(field)];
  if (!mark) return false;
  if (mark->from_old_file || SameField(record.helper_set, now, field)) return true;
  // Once a set has landed, finding the earlier value again means that someone else put it back, so
  // it no longer counts as the helper's.
  if (!mark->in_flight) return false;
  auto either = [](const auto& v, const auto& a, const auto& b) { return v == a || v == b; };
  if (IsKind(field)) {
    const KindSettings &n = KindOf(now, field), &s = KindOf(record.helper_set, field),
                       &b = KindOf(record.before_set, field);
    return either(n.Enable, s.Enable, b.Enable) && either(n.Host, s.Host, b.Host) && either(n.Port, s.Port, b.Port) &&
           either(n.Authenticated, s.Authenticated, b.Authenticated);
  }
  if (field == Field::kPac)
    return either(now.PAC.Enable, record.helper_set.PAC.Enable, record.before_set.PAC.Enable) &&
           either(now.PAC.URL, record.helper_set.PAC.URL, record.before_set.PAC.URL);
  return SameField(record.before_set, now, field);
}

// The holds may stand in any order, as the largest fitting id wins. If holds 1, 2 and 3 set a
// field and 2 has ended, owner 3 gives hold 1, and owner 0 gives hold 3. The result points into
// `state.holds`.
const HoldRecord* HeirOf(const LedgerState& state, const std::string& service, Field field, std::uint64_t owner,
                         const std::set<std::uint64_t>& ending) {
  const HoldRecord* heir = nullptr;
  for (const HoldRecord& hold : state.holds) {
    if ((owner != 0 && hold.id >= owner) || hold.ended || ending.contains(hold.id) || (heir && heir->id > hold.id))
      continue;
    const std::optional<std::size_t> i = hold.IndexOf(service);
    if (i && (hold.fields[*i] & Bit(field))) heir = &hold;
  }
  return heir;
}

std::set<std::string> ServicesToGiveBack(const LedgerState& state) {
  std::set<std::uint64_t> ended;
  for (const HoldRecord& hold : state.holds)
    if (hold.ended) ended.insert(hold.id);
  std::set<std::string> services;
  for (const ServiceRecord& r : state.services)
    for (const auto& mark : r.marks)
      if (mark && ended.contains(mark->owner)) services.insert(r.name);
  return services;
}

namespace {

// The fields of each service `taken` picks, each going to its heir's value
// (heirs not among `ending`) or the user's own.
template <class Taken>
GiveBackPlan PlanFields(const LedgerState& state, const std::set<std::uint64_t>& ending, Taken taken) {
  GiveBackPlan plan;
  for (const ServiceRecord& r : state.services) {
    // `want` starts as all of the user's values, so fields that were not picked carry values too;
    // only the bits in `fields` say what to put back.
    ServiceSettings want = r.user;
    want.Error.clear();
    FieldSet fields = 0;
    for (Field field : kAllFields) {
      const std::optional<FieldMark>& mark = r.marks[FieldIndex(field)];
      if (!mark || !taken(r, *mark)) continue;
      fields |= Bit(field);
      plan.from[r.name][FieldIndex(field)] = mark->owner;
      const HoldRecord* heir = HeirOf(state, r.name, field, mark->owner, ending);
      plan.heirs[r.name][FieldIndex(field)] = heir ? heir->id : 0;
      // HeirOf returns only holds that list this service, so the index is there.
      if (heir) CopyField(heir->values[*heir->IndexOf(r.name)], want, field);
    }
    if (!fields) continue;
    plan.want.push_back(std::move(want));
    plan.fields.push_back(fields);
  }
  return plan;
}

}  // namespace

// An ended hold is never an heir, so no `ending` set is needed here.
GiveBackPlan PlanGiveBack(const LedgerState& state, const std::set<std::string>& services) {
  return PlanFields(state, {}, [&](const ServiceRecord& r, const FieldMark& mark) {
    if (!services.contains(r.name) || mark.owner == 0) return false;
    const HoldRecord* owner = state.FindHold(mark.owner);
    return owner && owner->ended;
  });
}

// The holds in `ending` need not be flagged as ended yet, so they are passed on to keep them from
// inheriting from each other.
GiveBackPlan PlanRestoreOwn(const LedgerState& state, const std::set<std::uint64_t>& ending) {
  return PlanFields(state, ending, [&](const ServiceRecord&, const FieldMark& mark) {
    return mark.owner == 0 || ending.contains(mark.owner);
  });
}

GiveBackPlan PlanRestoreAll(const LedgerState& state) {
  GiveBackPlan plan;
  plan.every_owner = true;
  for (const ServiceRecord& r : state.services) {
    FieldSet fields = 0;
    for (Field field : kAllFields)
      if (r.marks[FieldIndex(field)]) fields |= Bit(field);
    if (!fields) continue;
    ServiceSettings want = r.user;
    want.Error.clear();
    plan.want.push_back(std::move(want));
    plan.fields.push_back(fields);
    // The zeros in both maps do not mean that no hold owned the fields; `every_owner` tells such a
    // plan apart.
    plan.heirs[r.name].fill(0);
    plan.from[r.name].fill(0);
  }
  return plan;
}

Status CheckLedger(const LedgerState& state) {
  // All ids are gathered before any mark is looked at, so a mark may name any hold, wherever it
  // stands in the list.
  std::set<std::uint64_t> ids;
  for (const HoldRecord& h : state.holds) {
    if (h.id == 0 || !ids.insert(h.id).second) return Fail(fmt::format("hold {}: id repeated or 0", h.id));
    if (h.values.size() != h.fields.size()) return Fail(fmt::format("hold {}: values and fields disagree", h.id));
  }
  std::set<std::string> names;
  for (const ServiceRecord& r : state.services) {
    if (!names.insert(r.name).second) return Fail(fmt::format("service {}: recorded twice", r.name));
    if (!r.Marked()) return Fail(fmt::format("service {}: recorded with no mark", r.name));
    for (const auto& mark : r.marks)
      if (mark && mark->owner != 0 && !ids.contains(mark->owner))
        return Fail(fmt::format("service {}: a mark names hold {}, which the ledger has not", r.name, mark->owner));
  }
  return {};
}

}  // namespace corvane
