#include "ledger/recorders.h"

#include <algorithm>

namespace corvane {
namespace {

// What the change's plans set, as an event.
LedgerEvent EventOf(LedgerEvent::Kind kind, const std::optional<Holder>& holder, const PreparedChange& change) {
  LedgerEvent event{kind, holder ? holder->process.pid : 0, {}, {}, {}, {}};
  if (holder) event.uid = holder->uid;
  for (const ServicePlan& plan : change.plans) {
    if (!plan.touched) continue;
    event.values.push_back(plan.after);
    event.fields.push_back(plan.touched);
  }
  return event;
}

// Per service of the change, whether all of its invocations succeeded.
std::map<std::string, bool> LandedServices(const PreparedChange& change, const RunOutcome& outcome) {
  std::map<std::string, bool> landed;
  std::size_t c = 0;
  for (const ServicePlan& plan : change.plans) {
    bool all = true;
    for (std::size_t k = 0; k < plan.chains.size(); ++k, ++c)
      if (outcome.chains[c].failure || outcome.chains[c].abandoned) all = false;
    landed[plan.service] = all;
  }
  return landed;
}

}  // namespace

// ---- A change of the helper's ----

void Ledger::ChangeRecord::Begin(const std::vector<std::string>& services) {
  ledger_.locks_.Lock(services);
  locked_ = services;
}

Status Ledger::ChangeRecord::BeforeRun(const PreparedChange& change) {
  LedgerTouched touched;
  {
    std::lock_guard lock(ledger_.mu_);
    if (Status recorded = RecordLocked(change, touched); !recorded) return recorded;
  }
  ledger_.options_.notify(EventOf(LedgerEvent::Kind::kSetting, holder_, change));
  return {};
}

Status Ledger::ChangeRecord::RecordLocked(const PreparedChange& change, LedgerTouched& touched) {
  LedgerState& state = ledger_.state_;
  HoldRecord* hold = nullptr;
  bool new_hold = false;
  if (holder_) {
    auto it = std::find_if(state.holds.begin(), state.holds.end(),
                           [&](const HoldRecord& h) { return h.holder == *holder_; });
    // A hold whose client has ended is being given back: a change of its
    // (the guard's) that comes too late must not add to it.
    if (it != state.holds.end() && it->ended) return Fail("restore_on_exit: the client has ended");
    if (within_ && (it == state.holds.end() || it->id != within_)) return Fail("guard: the hold has ended");
    if (it == state.holds.end()) {
      HoldRecord made;
      made.id = ledger_.next_id_++;
      made.holder = *holder_;
      state.holds.push_back(std::move(made));
      it = std::prev(state.holds.end());
      new_hold = true;
    }
    hold = &*it;
    hold_id_ = hold->id;
    touched.holds.insert(hold_id_);
  }
  // What this changes, as it was, so that a change that cannot be saved
  // leaves the ledger as it found it.
  std::vector<std::pair<std::string, std::optional<ServiceRecord>>> services_before;
  for (const ServicePlan& plan : change.plans) {
    if (!plan.touched) continue;
    const ServiceRecord* r = state.FindService(plan.service);
    services_before.emplace_back(plan.service, r ? std::optional(*r) : std::nullopt);
    touched.services.insert(plan.service);
  }
  std::optional<HoldRecord> hold_before;
  if (hold && !new_hold) hold_before = *hold;

  if (hold && guarded_) {
    if (!hold->guard) hold->guard.emplace();
    hold->guard->device = guarded_->device;
    hold->guard->only_active = guarded_->only_active;
    for (const std::string& s : change.services)
      if (std::find(hold->guard->seen.begin(), hold->guard->seen.end(), s) == hold->guard->seen.end())
        hold->guard->seen.push_back(s);
  }
  for (std::size_t i = 0; i < change.plans.size(); ++i) Keep(change.plans[i], change.before[i].settings, hold);

  Status saved = ledger_.SaveLocked(touched, /*within_bound=*/true);
  if (!saved && (holder_ || ledger_.store_.refused_for_size())) {
    // Nothing runs for a hold that a restart would lose, nor for what the
    // ledger could not read back.
    for (auto& [name, before] : services_before) {
      if (before) {
        *state.FindService(name) = std::move(*before);
      } else {
        std::erase_if(state.services, [&](const ServiceRecord& r) { return r.name == name; });
      }
    }
    if (new_hold) {
      std::erase_if(state.holds, [&](const HoldRecord& h) { return h.id == hold_id_; });
    } else if (hold_before) {
      *state.FindHold(hold_id_) = std::move(*hold_before);
    }
    const char* what = holder_ ? "restore_on_exit: cannot save the kept settings: " : "kept settings: ";
    return std::unexpected(Error::Wrap(what, saved.error()));
  }
  if (new_hold) ledger_.WatchLocked();
  if (guarded_) ledger_.GuardLocked();
  return {};
}

// The plan's fields as the ledger's: the user's own value kept first
// where the field no longer holds what the helper set, then what the plan
// sets, in flight until it has landed.
void Ledger::ChangeRecord::Keep(const ServicePlan& plan, const ServiceSettings& now, HoldRecord* hold) {
  if (!plan.touched) return;
  ServiceRecord& record = ledger_.state_.ServiceOrNew(plan.service);
  std::size_t held = 0;
  if (hold) {
    std::optional<std::size_t> index = hold->IndexOf(plan.service);
    if (!index) {
      ServiceSettings named;
      named.Name = plan.service;
      hold->values.push_back(std::move(named));
      hold->fields.push_back(0);
      index = hold->values.size() - 1;
    }
    held = *index;
  }
  for (Field field : kAllFields) {
    if ((plan.touched & Bit(field)) == 0) continue;
    std::optional<FieldMark>& mark = record.marks[FieldIndex(field)];
    if (!HelperValueStands(record, field, now)) {
      CopyField(now, record.user, field);
      mark.reset();
    }
    CopyField(plan.after, record.helper_set, field);
    CopyField(now, record.before_set, field);
    mark = FieldMark{hold_id_, true, false};
    if (hold) {
      CopyField(plan.after, hold->values[held], field);
      hold->fields[held] |= Bit(field);
    }
  }
}

void Ledger::ChangeRecord::AfterRun(const PreparedChange& change, const RunOutcome& outcome) {
  {
    std::lock_guard lock(ledger_.mu_);
    LedgerTouched touched;
    const std::map<std::string, bool> landed = LandedServices(change, outcome);
    for (const ServicePlan& plan : change.plans) {
      // The marks of a service that did not land stay in flight: what is
      // there may be half of it.
      if (!plan.touched || !landed.at(plan.service)) continue;
      ServiceRecord* record = ledger_.state_.FindService(plan.service);
      if (!record) continue;
      for (Field field : kAllFields) {
        std::optional<FieldMark>& mark = record->marks[FieldIndex(field)];
        if ((plan.touched & Bit(field)) && mark) mark->in_flight = false;
      }
      landed_[plan.service] |= plan.touched;
      touched.services.insert(plan.service);
    }
    (void)ledger_.SaveLocked(touched);
  }
  ledger_.options_.notify(EventOf(LedgerEvent::Kind::kSet, holder_, change));
}

// ---- A give-back ----

Status Ledger::GiveBackRecord::BeforeRun(const PreparedChange& change) {
  {
    std::lock_guard lock(ledger_.mu_);
    LedgerTouched touched;
    for (std::size_t i = 0; i < change.plans.size(); ++i) {
      const ServicePlan& plan = change.plans[i];
      const ServiceSettings& now = change.before[i].settings;
      ServiceRecord* record = ledger_.state_.FindService(plan.service);
      if (!record) continue;
      // The fields another program changed since: the restore's filter
      // asked the same question of the same reading.
      for (std::size_t w = 0; w < plan_.want.size(); ++w) {
        if (plan_.want[w].Name != plan.service) continue;
        for (Field field : kAllFields)
          if ((plan_.fields[w] & Bit(field)) && !HelperValueStands(*record, field, now))
            changed_since_[plan.service] |= Bit(field);
      }
      // What it sets stays the ended hold's until it has landed, so that a
      // failed give-back is tried again on the same fields.
      for (Field field : kAllFields) {
        std::optional<FieldMark>& mark = record->marks[FieldIndex(field)];
        if ((plan.touched & Bit(field)) == 0 || !mark) continue;
        CopyField(plan.after, record->helper_set, field);
        CopyField(now, record->before_set, field);
        mark->in_flight = true;
        mark->from_old_file = false;
      }
      if (plan.touched) touched.services.insert(plan.service);
    }
    (void)ledger_.SaveLocked(touched);
  }
  ledger_.options_.notify(EventOf(LedgerEvent::Kind::kSetting, std::nullopt, change));
  return {};
}

void Ledger::GiveBackRecord::AfterRun(const PreparedChange& change, const RunOutcome& outcome) {
  {
    std::lock_guard lock(ledger_.mu_);
    ran_ = true;
    all_landed_ = std::none_of(outcome.chains.begin(), outcome.chains.end(),
                               [](const ChainOutcome& c) { return c.failure || c.abandoned; });
    const std::map<std::string, bool> landed = LandedServices(change, outcome);
    LedgerTouched touched;
    for (std::size_t w = 0; w < plan_.want.size(); ++w) {
      const std::string& service = plan_.want[w].Name;
      ServiceRecord* record = ledger_.state_.FindService(service);
      if (!record) continue;
      touched.services.insert(service);
      const auto plan = std::find_if(change.plans.begin(), change.plans.end(),
                                     [&](const ServicePlan& p) { return p.service == service; });
      for (Field field : kAllFields) {
        if ((plan_.fields[w] & Bit(field)) == 0) continue;
        std::optional<FieldMark>& mark = record->marks[FieldIndex(field)];
        const std::uint64_t from = plan_.from[service][FieldIndex(field)];
        if (!mark || (!plan_.every_owner && mark->owner != from)) continue;
        if (!chosen_.contains(service)) {
          // The service is gone (or cannot be put back): what can never
          // come back never will, once the rest has landed.
          if (all_landed_) mark.reset();
          continue;
        }
        if (changed_since_[service] & Bit(field)) {
          mark.reset();  // someone else's now
          left_[from][service] |= Bit(field);
          continue;
        }
        if (plan != change.plans.end() && (plan->touched & Bit(field)) && !landed.at(service)) continue;
        // Back (or already so): the heir's value, or the user's own.
        const std::uint64_t heir = plan_.heirs[service][FieldIndex(field)];
        CopyField(plan_.want[w], record->helper_set, field);
        mark = FieldMark{heir, false, false};
        if (heir == 0 && SameField(record->helper_set, record->user, field)) mark.reset();
        given_[from][service] |= Bit(field);
      }
      if (!record->Marked()) std::erase_if(ledger_.state_.services, [&](const ServiceRecord& r) { return r.name == service; });
    }
    (void)ledger_.SaveLocked(touched);
  }
  ledger_.options_.notify(EventOf(LedgerEvent::Kind::kSet, std::nullopt, change));
}

}  // namespace corvane
