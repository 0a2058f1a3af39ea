// The guard: while a guarded hold lasts, what another program changes of
// what it set is put back, and a service that appears gets the held
// settings. One thread waits for the system's preferences file to change
// (or for the safety check) and then looks at every guarded hold.
#include <algorithm>

#include <fmt/format.h>

#include "ledger/ledger.h"
#include "ledger/recorders.h"

namespace corvane {
namespace {

// A guard puts a field back at most this often in this long; then the
// other program keeps it.
constexpr std::size_t kMostPuts = 3;
constexpr std::chrono::minutes kPutWindow{1};

}  // namespace

void Ledger::GuardLocked() {
  if (stopped_ || guarding_) return;
  const std::string failure = "guard: cannot watch " + Escaped(options_.watch_file);
  if (Status opened = guard_wake_.Open(); !opened) {
    options_.log(fmt::format("{}: {}", failure, opened.error().text()));
    return;
  }
  // The watch begins here, before the change that asked for a guard runs,
  // so that whatever another program changes after it is seen.
  SettingsWatchOptions watching;
  watching.path = options_.watch_file;
  watching.check_every = options_.guard_check;
  guard_watch_ = std::make_unique<SettingsWatch>(watching, guard_wake_.read_fd());
  guarding_ = StartThread(&Ledger::GuardLoop, failure);
}

void Ledger::GuardLoop() {
  std::unique_ptr<SettingsWatch> watch;
  {
    std::lock_guard lock(mu_);
    watch = std::move(guard_watch_);
  }
  while (watch && watch->Next() != SettingsWatch::Wake::kStopped) {
    std::vector<std::uint64_t> guarded;
    {
      std::lock_guard lock(mu_);
      for (const HoldRecord& hold : state_.holds)
        if (hold.guard && !hold.ended) guarded.push_back(hold.id);
      if (stopped_ || guarded.empty()) {
        guarding_ = false;
        return;
      }
    }
    for (std::uint64_t id : guarded) Guard(id);
  }
  std::lock_guard lock(mu_);
  guarding_ = false;
}

void Ledger::Guard(std::uint64_t id) {
  Holder holder;
  HoldGuard guard;
  ServiceSettings held;  // what the hold set in its first service: what a new one gets
  FieldSet held_fields = 0;
  ChangeRequest put_back = ChangeRequest::Restore({});
  {
    std::lock_guard lock(mu_);
    const HoldRecord* hold = state_.FindHold(id);
    if (!hold || hold->ended || !hold->guard || hold->values.empty()) return;
    holder = hold->holder;
    guard = *hold->guard;
    held = hold->values.front();
    held_fields = hold->fields.front();
    for (std::size_t i = 0; i < hold->values.size(); ++i) {
      auto yielded = hold->yielded.find(hold->values[i].Name);
      const FieldSet fields = hold->fields[i] & ~(yielded == hold->yielded.end() ? 0 : yielded->second);
      if (!fields) continue;
      put_back.want.push_back(hold->values[i]);
      put_back.fields.push_back(fields);
    }
  }

  // A service that appeared gets what the hold set, its own kept first,
  // when the hold named no service: the values as they were resolved when
  // the hold began, not as the new service has them.
  if (guard.device.empty()) {
    Result<std::vector<std::string>> listed = getNetworkServices(options_.engine, guard.only_active);
    for (const std::string& service : listed ? *listed : std::vector<std::string>{}) {
      if (std::find(guard.seen.begin(), guard.seen.end(), service) != guard.seen.end()) continue;
      ServiceSettings given = held;
      given.Name = service;
      ChangeRequest change = ChangeRequest::Restore({given});
      change.fields = {held_fields};
      ChangeRecord record(*this, holder, nullptr, id);
      std::vector<std::string> notes;
      Status done = RunChange(options_.engine, change, RunMode::kRecorded, &record, &notes);
      options_.log(fmt::format("guard: new service {}: {}", Escaped(service),
                               done ? "given the held settings" : Escaped(done.error().text())));
      if (!done) continue;
      std::lock_guard lock(mu_);
      if (HoldRecord* hold = state_.FindHold(id); hold && hold->guard) {
        hold->guard->seen.push_back(service);
        (void)SaveLocked({{}, {id}});
      }
    }
  }

  // What another program changed of what the hold set goes back, unless
  // it keeps changing it. The filter only decides; what it decided is
  // told once the run has ended, for what landed.
  struct Decision {
    Field field;
    bool yield;
    ServiceSettings other;  // the service as the other program left it
    ServiceSettings value;  // what the guard puts back, or leaves
  };
  std::vector<Decision> decided;
  put_back.still_ours = [&](const ServiceSettings& now, Field field) {
    std::lock_guard lock(mu_);
    const HoldRecord* hold = state_.FindHold(id);
    const ServiceRecord* record = state_.FindService(now.Name);
    const std::optional<FieldMark>* mark = record ? &record->marks[FieldIndex(field)] : nullptr;
    if (!hold || !mark || !*mark || (*mark)->owner != id || (*mark)->in_flight ||
        SameField(now, record->helper_set, field))
      return false;
    const auto at = std::chrono::steady_clock::now();
    std::size_t recent = 0;
    if (auto times = hold->puts.find({now.Name, FieldIndex(field)}); times != hold->puts.end())
      recent = static_cast<std::size_t>(
          std::count_if(times->second.begin(), times->second.end(), [&](auto t) { return at - t <= kPutWindow; }));
    const bool yield = recent >= kMostPuts;
    decided.push_back({field, yield, now, yield ? now : record->helper_set});
    return !yield;
  };
  if (put_back.want.empty()) return;
  ChangeRecord record(*this, holder, nullptr, id);
  Status put = RunChange(options_.engine, put_back, RunMode::kRecorded, &record);
  if (!put) options_.log("guard: cannot put back: " + put.error().text());

  for (const Decision& d : decided) {
    const std::string& service = d.other.Name;
    if (!d.yield) {
      auto landed = record.landed().find(service);
      if (landed == record.landed().end() || !(landed->second & Bit(d.field))) continue;
    }
    {
      std::lock_guard lock(mu_);
      HoldRecord* hold = state_.FindHold(id);
      if (!hold) continue;
      if (d.yield) {
        hold->yielded[service] |= Bit(d.field);
      } else {
        auto& times = hold->puts[{service, FieldIndex(d.field)}];
        const auto at = std::chrono::steady_clock::now();
        std::erase_if(times, [&](auto t) { return at - t > kPutWindow; });
        times.push_back(at);
      }
    }
    options_.log(d.yield ? fmt::format("guard: {} {} changed again by another program after {} puts in a minute; "
                                       "left to it",
                                       Escaped(service), FieldName(d.field), kMostPuts)
                         : fmt::format("guard: {} {} changed by another program; put back", Escaped(service),
                                       FieldName(d.field)));
    // The put carries the value put back; the conflict the other program's,
    // which stays.
    LedgerEvent event{d.yield ? LedgerEvent::Kind::kConflict : LedgerEvent::Kind::kPut, holder.process.pid, {d.value},
                      {Bit(d.field)}, {}, d.other, holder.uid};
    options_.notify(event);
  }
}

}  // namespace corvane
