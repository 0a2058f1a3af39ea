#include "ledger/ledger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/platform.h"
#include "ledger/recorders.h"

namespace corvane {

Result<std::shared_ptr<Ledger>> Ledger::Open(LedgerOptions options) {
  std::optional<StateDir> dir;
  if (!options.dir.empty()) {
    Result<StateDir> opened = StateDir::Open(options.dir);
    if (!opened) return std::unexpected(Error::Wrap("state folder error: ", opened.error()));
    dir = std::move(*opened);
  }
  std::shared_ptr<Ledger> ledger(new Ledger(std::move(options), std::move(dir)));
  ledger->Load();
  return ledger;
}

Ledger::~Ledger() { Stop(); }

void Ledger::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  watch_wake_.Wake();
  guard_wake_.Wake();
  changed_.notify_all();
}

Result<Holder> Ledger::Identify(const std::optional<ProcessIdentity>& process, std::optional<uid_t> uid) {
  // The first process never ends: a hold for it would last for ever.
  if (!process || process->pid <= 1)
    return Fail("restore_on_exit: the process on the other end of the connection cannot be identified");
  return Holder{*process, uid};
}

std::vector<HoldRecord> Ledger::Holds() const {
  std::lock_guard lock(mu_);
  return state_.holds;
}

std::size_t Ledger::HoldCount() const {
  std::lock_guard lock(mu_);
  return state_.holds.size();
}

std::size_t Ledger::MarkedFieldCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const ServiceRecord& r : state_.services)
    for (const auto& mark : r.marks) n += mark.has_value();
  return n;
}

Status Ledger::Change(const ChangeRequest& request, const std::optional<Holder>& holder, bool guard) {
  ChangeRecord record(*this, holder, guard && holder ? &request : nullptr);
  return RunChange(options_.engine, request, RunMode::kRecorded, &record);
}

Status Ledger::RestoreAll() { return Restore(nullptr); }

Status Ledger::RestoreOwn(std::optional<uid_t> uid) { return Restore(&uid); }

Status Ledger::Restore(const std::optional<uid_t>* only) {
  // Every change under way ends first; every later one waits for this.
  locks_.LockAll();
  struct Unlock {
    ServiceLocks& locks;
    ~Unlock() { locks.UnlockAll(); }
  } unlock{locks_};
  GiveBackPlan plan;
  std::set<std::uint64_t> ending;
  {
    std::lock_guard lock(mu_);
    restoring_ = true;
    if (only) {
      // A hold from a file that did not keep its user is anyone's to end.
      for (const HoldRecord& h : state_.holds)
        if (!h.holder.uid || h.holder.uid == *only) ending.insert(h.id);
      plan = PlanRestoreOwn(state_, ending);
    } else {
      plan = PlanRestoreAll(state_);
    }
  }
  const ChangeRequest request = GiveBackRequest(plan);
  GiveBackRecord record(*this, plan);
  std::vector<std::string> notes;
  Status restored = RunChange(options_.engine, request, RunMode::kRecorded, &record, &notes);
  std::vector<LedgerEvent> events;
  {
    std::lock_guard lock(mu_);
    restoring_ = false;
    changed_.notify_all();  // a give-back round waits for this
    // Holds that ended meanwhile (an heir among them) are settled now.
    if (std::any_of(state_.holds.begin(), state_.holds.end(), [](const HoldRecord& h) { return h.ended; }))
      GiveBackLocked();
    if (!restored) return restored;
    LedgerTouched touched;
    if (!only) {
      for (const ServiceRecord& r : state_.services) touched.services.insert(r.name);
      for (const HoldRecord& h : state_.holds) touched.holds.insert(h.id);
      state_ = LedgerState{};
    } else {
      // What the record could not give back is forgotten all the same, as
      // are the holds.
      for (ServiceRecord& r : state_.services)
        for (auto& mark : r.marks)
          if (mark && (mark->owner == 0 || ending.contains(mark->owner))) {
            mark.reset();
            touched.services.insert(r.name);
          }
      std::erase_if(state_.services, [](const ServiceRecord& r) { return !r.Marked(); });
      std::erase_if(state_.holds, [&](const HoldRecord& h) {
        if (!ending.contains(h.id)) return false;
        events.push_back(HoldEndedEvent(h, &record));
        touched.holds.insert(h.id);
        return true;
      });
    }
    WatchLocked();  // the holds left to watch
    (void)SaveLocked(touched);
  }
  for (const LedgerEvent& event : events) options_.notify(event);
  // Forgotten all the same: what cannot come back never will. The client
  // is told what.
  if (notes.empty()) return {};
  return Fail(UnrestoredText(notes));
}

void Ledger::Resume() {
  {
    std::lock_guard lock(mu_);
    for (HoldRecord& hold : state_.holds) {
      // A hold that names the helper itself or the first process could
      // never end: it is taken as ended.
      const pid_t pid = hold.holder.process.pid;
      if (!hold.ended && pid > 1 && pid != getpid() && !HasEnded(hold.holder.process)) {
        WatchLocked();
        if (hold.guard) GuardLocked();
        continue;
      }
      hold.ended = true;
    }
  }
  const auto begin = std::chrono::steady_clock::now();
  const Round round = GiveBackRound();
  const std::string took = FormatDuration(Since(begin));
  for (long long pid : round.settled)
    options_.log(fmt::format("restore_on_exit: process {} ended while the helper was not running; "
                             "RestoreSnapshot took: {}",
                             pid, took));
  for (long long pid : round.unsettled)
    options_.log(fmt::format("restore_on_exit: process {} ended while the helper was not running; "
                             "RestoreSnapshot took: {}; trying again later",
                             pid, took));
  std::lock_guard lock(mu_);
  if (round.failed) {
    GiveBackLocked(options_.first_retry);
  } else if (std::any_of(state_.holds.begin(), state_.holds.end(), [](const HoldRecord& h) { return h.ended; })) {
    GiveBackLocked();
  }
}

bool Ledger::StartThread(void (Ledger::*loop)(), std::string_view failure) {
  try {
    std::thread([self = shared_from_this(), loop] { ((*self).*loop)(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    options_.log(fmt::format("{}: {}", failure, e.what()));
    return false;
  }
}

Status Ledger::SaveLocked(const LedgerTouched& touched, bool within_bound) {
  if (options_.check_invariants) {
    if (Status sound = CheckLedger(state_); !sound) {
      options_.log("kept settings: broken: " + sound.error().text());
      std::abort();
    }
  }
  Status saved = store_.Save(state_, touched, within_bound);
  if (saved) {
    save_due_ = false;
    return saved;
  }
  // Refused for its size: nothing was written, and nothing is due.
  if (store_.refused_for_size()) return saved;
  options_.log("kept settings: cannot save: " + saved.error().text());
  save_due_ = true;
  GiveBackLocked(options_.first_retry);
  return saved;
}

void Ledger::Load() {
  Result<std::optional<ParsedLedger>> loaded = store_.Load();
  if (loaded) {
    if (*loaded) state_ = std::move((*loaded)->state);
    next_id_ = state_.HighestId() + 1;
    return;
  }
  // Never given back from: what it holds cannot be trusted to be the user's.
  Result<std::string> aside = store_.SetAside();
  options_.log(fmt::format("kept settings: cannot use {}; {}", loaded.error().text(),
                           aside ? "set aside as " + *aside : "cannot set it aside: " + aside.error().text()));
}

}  // namespace corvane
