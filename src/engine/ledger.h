// The helper's ledger: what the user's own settings are, what the helper
// set in each field and for whom, and the holds that give settings back
// when their client ends. Every change and restore of the helper runs
// through it, so that nothing the user set is ever lost:
//
// - The user's own value of a field is the latest value the helper did not
//   set itself: before a change, a field that no longer holds what the
//   helper last set there is kept anew as the user's.
// - Each hold records what its client set. When its client ends, every
//   field that still holds what that client set goes back to the value of
//   the latest earlier holder whose client still runs, else to the user's
//   own. A field anyone else changed since is left as it is, and logged.
// - A change without a hold, and a restore of a given snapshot, end no hold
//   and no holder's end undoes them. RestoreAll gives back every field that
//   still holds what the helper set, ends every hold and forgets.
// - A hold and what it depends on are saved and flushed before anything is
//   set; a hold that cannot be saved fails before anything runs.
// - A hold ends only once its settings are back: a failed put-back is tried
//   again (1 s, then doubling up to 30 s apart) and at every start.
// - A guarded hold keeps what its client set in place: when another program
//   changes such a field, it is put back (at most 3 times in a minute; then
//   the other program's value stays and the field is no longer guarded),
//   and a service that appears while a hold for every service lasts gets
//   the held settings, its own kept first.
// - A change keeps, sets and records its services as one step: no other
//   change or restore of those services runs between.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/state_dir.h"
#include "engine/change.h"
#include "engine/read.h"
#include "engine/settings_watch.h"

namespace corvane {

// The client process a hold lasts for: its id, and its start as the
// platform tells it, so that a reused id is not taken for it.
struct Holder {
  long long pid = 0;
  std::string start;
};

// What the ledger tells as it works, beside its log, for whoever follows
// the settings (the event stream).
struct LedgerEvent {
  enum class Kind {
    kSetting,    // the helper is about to set `fields` of each service in `values`
    kSet,        // those invocations have ended, landed or not
    kPut,        // a guard puts back a field another program changed
    kYield,      // a guard leaves a field to the program that keeps changing it
    kHoldEnded,  // a hold's settings are back: what was put back, and `left`
  };
  Kind kind = Kind::kSetting;
  // The hold's client (kPut, kYield, kHoldEnded; kSetting and kSet of a
  // held change); 0 for none.
  long long pid = 0;
  // Per service (values[i].Name), the fields concerned and their values.
  std::vector<ServiceSettings> values;
  std::vector<FieldSet> fields;
  // kHoldEnded: the fields another program changed since, left as they are.
  std::vector<std::pair<std::string, FieldSet>> left;
  // kPut and kYield: the service as the other program left it; `values`
  // holds what the guard puts back (kPut) or leaves (kYield).
  ServiceSettings other;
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
  // The first wait before a failed put-back is tried again; each further
  // wait doubles, up to `longest_retry`.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{30000};
  // What a guard watches for changes (the system's network preferences),
  // and how often it reads the held services when the file shows nothing.
  std::string watch_file = kSystemPreferencesPath;
  std::chrono::milliseconds guard_check{60000};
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

  // Stops watching and retrying (for a server that closes).
  void Stop();

  // Who process `pid` is; fails when it cannot be told.
  static Result<Holder> Identify(pid_t pid);

  // What the ledger holds, for tests: the number of holds and of fields
  // the helper has set.
  std::size_t HoldCount() const;
  std::size_t MarkedFieldCount() const;

 private:
  class Recorder;

  // What the helper last set in one field.
  struct Mark {
    std::uint64_t setter = 0;  // the hold whose change set it; 0: no hold
    bool pending = false;      // set, but not known to have landed: `alt` was there before
    bool any = false;          // from an older file: whatever the field holds counts
  };
  struct ServiceRecord {
    std::string name;
    ServiceSettings user, set, alt;
    std::array<std::optional<Mark>, 6> marks;
  };
  struct HoldRecord {
    std::uint64_t id = 0;
    Holder holder;
    bool ended = false;                 // its client has ended; its settings are not all back yet
    std::vector<ServiceSettings> values;  // what it set, per service
    std::vector<FieldSet> fields;         // which fields of each it set
    // A guarded hold: the change it asked for (to apply to a service that
    // appears), the services there were, the fields it yielded, and when
    // each field was put back in the last minute.
    bool guard = false;
    ChangeRequest asked;
    std::vector<std::string> known;
    std::map<std::string, FieldSet> yielded;
    std::map<std::pair<std::string, int>, std::vector<std::chrono::steady_clock::time_point>> puts;
  };
  struct State {
    std::vector<ServiceRecord> services;
    std::vector<HoldRecord> holds;
    std::uint64_t next_id = 1;
  };

  Ledger(LedgerOptions options, std::optional<StateDir> dir) : options_(std::move(options)), dir_(std::move(dir)) {}

  // Whether `field` of `record` still holds what the helper set there.
  static bool Ours(const ServiceRecord& record, Field field, const ServiceSettings& now);
  ServiceRecord& RecordOf(const std::string& service);  // with mu_ held
  HoldRecord* HoldOf(std::uint64_t id);                  // with mu_ held

  // Service locks: a change takes all of its services or waits.
  void LockServices(const std::vector<std::string>& services);
  void UnlockServices(const std::vector<std::string>& services);

  // Puts back what hold `id` set; true when it is all back (the hold is
  // then gone).
  bool PutBack(std::uint64_t id);
  // Puts back hold `id` now and, while that fails, again later.
  void PutBackUntilDone(std::uint64_t id);
  // Makes the watcher look at the holds again, starting it when it does
  // not run. With mu_ held.
  void WatchLocked();
  // The watcher: one thread for every hold's client, while there are any.
  void WatchLoop();
  // A holder's client has ended: the hold is marked so, and its put-back
  // starts on a thread of its own.
  void HolderEnded(std::uint64_t id);
  // Makes `wake` (non-blocking) when it is not yet; false, logged after
  // `failure`, when the system refuses the pipe.
  bool OpenWake(int (&wake)[2], std::string_view failure);
  // Starts `loop` on a thread of its own, with `wake` made first; false,
  // logged after `failure`, when the system refuses the pipe or the thread.
  // With mu_ held.
  bool StartLoop(int (&wake)[2], void (Ledger::*loop)(), std::string_view failure);
  // Starts the guard's thread when it does not run, its watch of the file
  // begun before this returns. With mu_ held.
  void GuardLocked();
  // The guard: waits for the watched file, then checks every guarded hold.
  void GuardLoop();
  // Gives a guarded hold's settings to the services that appeared since,
  // and puts back what another program changed.
  void Guard(std::uint64_t id);

  // Writes the state to the file, flushed (removes it when empty). With
  // mu_ held.
  Status SaveLocked();
  void Load();

  std::string Escaped(std::string_view text) const { return options_.escape(text); }

  LedgerOptions options_;
  std::optional<StateDir> dir_;  // none: the ledger lives in memory only
  mutable std::mutex mu_;  // everything below
  std::condition_variable changed_;
  State state_;
  std::set<std::string> busy_;  // services a change holds
  int wake_[2] = {-1, -1};       // a byte in wake_[1] makes the watcher look at the holds again
  bool watching_ = false;        // the watcher runs
  int guard_wake_[2] = {-1, -1};  // readable once the ledger stops: ends the guard's watch
  bool guarding_ = false;         // the guard runs
  std::unique_ptr<SettingsWatch> guard_watch_;  // begun for the guard's thread, which takes it
  bool stopped_ = false;
};

}  // namespace corvane
