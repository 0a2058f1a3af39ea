// Give-backs: what the holds of ended clients set goes back, decided when
// it runs. One thread runs them while any is due, a round at a time: each
// round takes the services that ended holds still mark, locks them, plans
// every such field at once from what the ledger knows then (so holders
// that ended together cost one round), runs, and records what landed.
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/duration.h"
#include "ledger/ledger.h"
#include "ledger/recorders.h"

namespace corvane {

void Ledger::GiveBackLocked(std::chrono::milliseconds first_wait) {
  give_back_due_ = true;
  changed_.notify_all();
  if (stopped_ || giving_back_) return;
  give_back_wait_ = first_wait;
  giving_back_ = StartThread(&Ledger::GiveBackLoop, "restore_on_exit: cannot give back");
}

void Ledger::GiveBackLoop() {
  std::chrono::milliseconds wait = options_.first_retry;
  {
    std::unique_lock lock(mu_);
    const std::chrono::milliseconds first = give_back_wait_;
    if (first.count() > 0 && changed_.wait_for(lock, first, [&] { return stopped_; })) {
      giving_back_ = false;
      return;
    }
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      give_back_due_ = false;
      const bool ended = std::any_of(state_.holds.begin(), state_.holds.end(), [](const HoldRecord& h) { return h.ended; });
      if (stopped_ || (!ended && !save_due_)) {
        giving_back_ = false;
        return;
      }
    }
    const auto begin = std::chrono::steady_clock::now();
    const Round round = GiveBackRound();
    const std::string took = FormatDuration(Since(begin));
    for (long long pid : round.settled)
      options_.log(fmt::format("restore_on_exit: process {} ended; RestoreSnapshot took: {}", pid, took));
    for (long long pid : round.unsettled)
      options_.log(fmt::format("restore_on_exit: process {} ended; RestoreSnapshot took: {}; trying again in {}", pid,
                               took, FormatDuration(wait)));
    if (!round.failed) {
      wait = options_.first_retry;
      continue;
    }
    std::unique_lock lock(mu_);
    if (changed_.wait_for(lock, wait, [&] { return stopped_ || give_back_due_; }) && stopped_) {
      giving_back_ = false;
      return;
    }
    wait = std::min(wait * 2, options_.longest_retry);
  }
}

ChangeRequest Ledger::GiveBackRequest(const GiveBackPlan& plan) {
  ChangeRequest request = ChangeRequest::Restore(plan.want);
  request.fields = plan.fields;
  // A field another program changed since the helper set it is left as
  // it is.
  request.still_ours = [this](const ServiceSettings& now, Field field) {
    std::lock_guard lock(mu_);
    const ServiceRecord* record = state_.FindService(now.Name);
    return record && HelperValueStands(*record, field, now);
  };
  return request;
}

LedgerEvent Ledger::HoldEndedEvent(const HoldRecord& hold, const GiveBackRecord* record) {
  LedgerEvent event{LedgerEvent::Kind::kHoldEnded, hold.holder.process.pid, {}, {}, {}, {}};
  event.uid = hold.holder.uid;
  if (!record) return event;
  if (auto given = record->given().find(hold.id); given != record->given().end()) {
    // values[i] and fields[i] name one service: a service the record gave
    // back is always among what it wanted, once.
    for (const auto& [service, fields] : given->second) {
      const auto want = std::ranges::find(record->want(), service, &ServiceSettings::Name);
      if (want == record->want().end()) continue;
      event.values.push_back(*want);
      event.fields.push_back(fields);
    }
  }
  if (auto left = record->left().find(hold.id); left != record->left().end())
    event.left.assign(left->second.begin(), left->second.end());
  return event;
}

Ledger::Round Ledger::GiveBackRound() {
  Round round;
  std::vector<LedgerEvent> events;
  // Ends every ended hold that no field names any more, telling what it
  // gave back and what it left. With mu_ held.
  auto end_settled = [&](const GiveBackRecord* record, LedgerTouched& touched) {
    std::set<std::uint64_t> named;
    for (const ServiceRecord& r : state_.services)
      for (const auto& mark : r.marks)
        if (mark) named.insert(mark->owner);
    for (auto it = state_.holds.begin(); it != state_.holds.end();) {
      if (!it->ended || named.contains(it->id)) {
        ++it;
        continue;
      }
      round.settled.push_back(it->holder.process.pid);
      events.push_back(HoldEndedEvent(*it, record));
      touched.holds.insert(it->id);
      it = state_.holds.erase(it);
    }
  };

  std::set<std::string> services;
  {
    std::unique_lock lock(mu_);
    // A restore under way has chosen the holds its fields go back to: none
    // of them may be settled and forgotten before it has marked them.
    changed_.wait(lock, [&] { return stopped_ || !restoring_; });
    LedgerTouched touched;
    end_settled(nullptr, touched);
    services = ServicesToGiveBack(state_);
    // The file says which holds have ended before their settings go back.
    for (HoldRecord& h : state_.holds)
      if (h.ended && !h.ended_saved) {
        h.ended_saved = true;
        touched.holds.insert(h.id);
      }
    if (!touched.empty() || save_due_) (void)SaveLocked(touched);
    round.failed = save_due_;
  }
  if (!services.empty()) {
    ServiceLock held(locks_, {services.begin(), services.end()});
    GiveBackPlan plan;
    {
      std::lock_guard lock(mu_);
      plan = PlanGiveBack(state_, services);
    }
    const ChangeRequest request = GiveBackRequest(plan);
    GiveBackRecord record(*this, std::move(plan));
    std::vector<std::string> notes;
    Status restored = RunChange(options_.engine, request, RunMode::kRecorded, &record, &notes);
    for (const std::string& note : notes) options_.log("restore_on_exit: cannot be put back: " + Escaped(note));
    std::string left_list;
    for (const auto& [id, services_left] : record.left())
      for (const auto& [service, fields] : services_left)
        for (Field field : kAllFields)
          if (fields & Bit(field))
            left_list += fmt::format("{}{} {}", left_list.empty() ? "" : ", ", Escaped(service), FieldName(field));
    if (!left_list.empty())
      options_.log(fmt::format("restore_on_exit: changed by another program since, left as it is: {}", left_list));
    if (!restored) options_.log("restore_on_exit: cannot put everything back yet: " + restored.error().text());

    std::lock_guard lock(mu_);
    LedgerTouched touched;
    end_settled(&record, touched);
    (void)SaveLocked(touched);
    // A part that failed waits before it is tried again; holds that ended
    // meanwhile are the next round's at once.
    round.failed = !restored || !record.all_landed() || save_due_;
    if (!restored || !record.all_landed())
      for (const HoldRecord& h : state_.holds)
        if (h.ended && std::none_of(round.settled.begin(), round.settled.end(),
                                    [&](long long pid) { return pid == h.holder.process.pid; }))
          round.unsettled.push_back(h.holder.process.pid);
  }
  for (const LedgerEvent& event : events) options_.notify(event);
  return round;
}

}  // namespace corvane
