// The helper's ledger: what the user's own settings are, what the helper
// set in each field and for whom, and the holds that give settings back
// when their client ends. Every change and restore of the helper runs
// through it, so that nothing the user set is ever lost (the rules are in
// ledger_rules.h):
//
// - A change without a hold, and a restore of a given snapshot, end no hold
//   and no holder's end undoes them. RestoreAll gives back every field that
//   still holds what the helper set, ends every hold and forgets; it waits
//   for the changes under way, and later ones wait for it.
// - A hold and what it depends on are saved and flushed before anything is
//   set; a hold that cannot be saved, or that would take the ledger past
//   its bound, fails before anything runs.
// - Give-backs are decided when they run, under their services' locks:
//   holders that have ended by then are settled together, in one round of
//   invocations, and holders that end during a round are settled by the
//   next.
// - A hold ends only once its settings are back: a failed give-back is
//   tried again (1 s, then doubling up to 30 s apart) and at every start.
// - A guarded hold keeps what its client set in place: when another program
//   changes such a field, it is put back (at most 3 times in a minute; then
//   the other program's value stays and the field is no longer guarded),
//   and a service that appears while a hold for every service lasts gets
//   the held settings, its own kept first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wake_pipe.h"
#include "engine/change.h"
#include "engine/read.h"
#include "engine/settings_watch.h"
#include "ledger/ledger_rules.h"
#include "ledger/ledger_state.h"
#include "ledger/ledger_store.h"
#include "ledger/service_locks.h"

namespace corvane {

// What the ledger tells as it works, beside its log, for whoever follows
// the settings (the event stream).
struct LedgerEvent {
  enum class Kind {
    kSetting,    // the helper is about to set `fields` of each service in `values`
    kSet,        // those invocations have ended, landed or not
    kPut,        // a guard has put back a field another program changed
    kConflict,   // a guard leaves a field to the program that keeps changing it
    kHoldEnded,  // a hold's settings are back: what was put back, and `left`
  };
  Kind kind = Kind::kSetting;
  // The hold's client (kPut, kConflict, kHoldEnded; kSetting and kSet of a
  // held change); 0 for none.
  long long pid = 0;
  // Per service (values[i].Name), the fields concerned and their values.
  std::vector<ServiceSettings> values;
  std::vector<FieldSet> fields;
  // kHoldEnded: the fields another program changed since, left as they are.
  std::vector<std::pair<std::string, FieldSet>> left;
  // kPut and kConflict: the service as the other program left it; `values`
  // holds what the guard put back (kPut) or leaves (kConflict).
  ServiceSettings other;
  // The user the hold's client ran as, beside `pid`, when known.
  std::optional<uid_t> uid = std::nullopt;
};

struct LedgerOptions {
  // The folder of the ledger's file; empty keeps the ledger in memory only.
  std::string dir;
  Engine engine;
  // Where the ledger's entries go, and how a text from outside (a service
  // name) is made safe for them.
  std::function<void(std::string_view message)> log = [](std::string_view) {};
  std::function<std::string(std::string_view text)> escape = [](std::string_view t) { return std::string(t); };
  // Told of every event, on the thread that made it, with no lock of the
  // ledger's held: it must not block for long.
  std::function<void(const LedgerEvent& event)> notify = [](const LedgerEvent&) {};
  // The first wait before a failed give-back is tried again; each further
  // wait doubles, up to `longest_retry`.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{30000};
  // What a guard watches for changes (the system's network preferences),
  // and how often it reads the held services when the file shows nothing.
  std::string watch_file = kSystemPreferencesPath;
  std::chrono::milliseconds guard_check{60000};
  // Checks the ledger's invariants (CheckLedger) at every save, and ends
  // the process on a breach: for tests.
  bool check_invariants = false;
};

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  // Opens the state folder (refusing one that another user could change)
  // and loads the ledger's file, if any. A file that cannot be used is
  // logged (by its name and the fault, never its content) and set aside;
  // nothing of it is given back.
  static Result<std::shared_ptr<Ledger>> Open(LedgerOptions options);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const Engine& engine() const { return options_.engine; }

  // At start: gives back what the holds of clients that have ended set
  // (each invocation within the engine's time limit; a failure is tried
  // again later), then watches the clients that still run.
  void Resume();

  // Runs `request` (kProxy, kPac, kDisable, or kRestore with a snapshot),
  // held for `holder` when given, and guarded with `guard`.
  Status Change(const ChangeRequest& request, const std::optional<Holder>& holder, bool guard = false);

  // Gives back every field that still holds what the helper set, ends
  // every hold and forgets. Nothing recorded: success, nothing run.
  Status RestoreAll();
  // The same for one user: gives back and ends the holds of `uid`'s clients
  // (and those whose user is not known), and what changes without a hold
  // set; a field goes to the value of the latest other hold that set it,
  // or the user's own. Other users' holds last.
  Status RestoreOwn(std::optional<uid_t> uid);

  // Stops watching and retrying (for a server that closes).
  void Stop();

  // The holder a client's process, run by `uid`, makes; fails when the
  // process could not be told, and for the system's first process, which
  // never ends.
  static Result<Holder> Identify(const std::optional<ProcessIdentity>& process, std::optional<uid_t> uid);

  // The holds, as they stand.
  std::vector<HoldRecord> Holds() const;

  // What the ledger holds, for tests: the number of holds and of fields
  // the helper has set.
  std::size_t HoldCount() const;
  std::size_t MarkedFieldCount() const;

 private:
  class ChangeRecord;
  class GiveBackRecord;

  // What one give-back round did.
  struct Round {
    bool failed = false;               // a part failed: tried again after a wait
    std::vector<long long> settled;    // the clients whose holds it ended
    std::vector<long long> unsettled;  // those whose holds wait for another round
  };

  Ledger(LedgerOptions options, std::optional<StateDir> dir)
      : options_(std::move(options)), store_(std::move(dir)) {}

  // ledger.cc: the file.
  void Load();
  // Saves what `touched` names; a failure is logged and the save tried
  // again by the give-back thread. With mu_ held.
  Status SaveLocked(const LedgerTouched& touched, bool within_bound = false);

  // RestoreAll, and RestoreOwn with `only` the user.
  Status Restore(const std::optional<uid_t>* only);

  // give_back.cc: give-backs, one round at a time, on a thread of their
  // own while any is due.
  void GiveBackLocked(std::chrono::milliseconds first_wait = {});
  void GiveBackLoop();
  Round GiveBackRound();
  // The restore that carries out `plan`.
  ChangeRequest GiveBackRequest(const GiveBackPlan& plan);
  // The hold_ended event of `hold`: what `record`, when given, gave back of
  // it and what it left.
  static LedgerEvent HoldEndedEvent(const HoldRecord& hold, const GiveBackRecord* record);

  // holder_watch.cc: one thread for every hold's client, while there are any.
  void WatchLocked();
  void WatchLoop();
  void HoldersEnded(const std::vector<ProcessIdentity>& ended);

  // guard.cc: a thread that waits for the watched file, then checks every
  // guarded hold.
  void GuardLocked();
  void GuardLoop();
  void Guard(std::uint64_t id);

  // Starts `loop` on a thread of its own; false, logged after `failure`,
  // when the system refuses the thread.
  bool StartThread(void (Ledger::*loop)(), std::string_view failure);
  std::string Escaped(std::string_view text) const { return options_.escape(text); }

  LedgerOptions options_;
  ServiceLocks locks_;
  mutable std::mutex mu_;  // everything below
  std::condition_variable changed_;
  LedgerStore store_;
  LedgerState state_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
  bool save_due_ = false;  // a save failed: the give-back thread tries again
  // A restore runs: give-back rounds wait for it (Restore).
  bool restoring_ = false;
  // The give-back thread: runs while give-backs are due; `give_back_due_`
  // cuts its wait short; it starts with `give_back_wait_`.
  bool giving_back_ = false;
  bool give_back_due_ = false;
  std::chrono::milliseconds give_back_wait_{0};
  // The holders' watcher, woken to look at the holds again.
  WakePipe watch_wake_;
  bool watching_ = false;
  // The guard: its watch of the file begins before the change that asked
  // for it runs, and its thread takes it over; readable once the ledger
  // stops.
  WakePipe guard_wake_;
  bool guarding_ = false;
  std::unique_ptr<SettingsWatch> guard_watch_;
};

}  // namespace corvane
