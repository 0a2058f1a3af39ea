// The one pipeline of every change and restore: validate, choose the
// services once, read them in one round, let a recorder keep what it needs
// (and refuse), plan, run, and tell the recorder what ran.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/plan.h"
#include "engine/read.h"

namespace corvane {

struct ChangeRequest {
  enum class Kind { kProxy, kPac, kDisable, kRestore };
  Kind kind = Kind::kDisable;
  std::string server;  // kProxy: host:port; empty takes the first service's web proxy
  std::string bypass;  // kProxy: comma-separated; empty takes the first service's list
  std::string url;     // kPac: empty takes the first service's stored URL
  std::string device;  // empty: every discovered service
  bool only_active = false;
  // kRestore: the services to put back (those the machine no longer lists
  // are reported, not touched), and of each the fields in `fields` (every
  // field when it is shorter).
  std::vector<ServiceSettings> want;
  std::vector<FieldSet> fields;
  // kRestore: when set, a field is put back only while it answers true
  // for the service's current settings.
  std::function<bool(const ServiceSettings& now, Field field)> still_ours;

  static ChangeRequest Proxy(std::string server, std::string bypass, std::string device, bool only_active);
  static ChangeRequest Pac(std::string url, std::string device, bool only_active);
  static ChangeRequest Disable(std::string device, bool only_active);
  static ChangeRequest Restore(std::vector<ServiceSettings> want);
};

// Everything a change knows before it runs.
struct PreparedChange {
  std::vector<std::string> services;
  std::vector<ServiceReading> before;  // of `services`, in their order (all fields when a recorder asked)
  std::vector<ServicePlan> plans;      // of `services` that have something to do
};

// Sees a change through: the ledger's view of it. One object per change.
class ChangeRecorder {
 public:
  virtual ~ChangeRecorder() = default;
  // The services are chosen; nothing has been read. A recorder takes its
  // locks here, and keeps them until it goes.
  virtual void Begin(const std::vector<std::string>& services) = 0;
  // Every field of every chosen service was read (every read succeeded)
  // and planned; nothing has run. An error fails the change here.
  virtual Status BeforeRun(const PreparedChange& change) = 0;
  // Every invocation has ended; `outcome` holds one chain outcome for each
  // chain of the plans, in their order.
  virtual void AfterRun(const PreparedChange& change, const RunOutcome& outcome) = 0;
};

// The text that names what a restore could not put back.
std::string UnrestoredText(const std::vector<std::string>& notes);

// How a change runs.
enum class RunMode {
  // Only what the change needs is read (the first service's fields that
  // give a missing value), and the change returns at its first failure.
  kQuick,
  // Every field of every chosen service is read, a failed read fails the
  // change before anything runs, and every invocation runs to its end
  // before the change returns. A change with a recorder runs so.
  kRecorded,
};

// Runs the change; a kRestore always reads and waits as kRecorded does.
// Returns the first failure in time (for kRestore, every failure and what
// could not be put back, in one text). With `notes`, a kRestore's notes of
// what cannot be put back (a service gone, a password) go there instead,
// and only failed invocations fail it: what can never come back is no
// reason to try again.
Status RunChange(const Engine& engine, const ChangeRequest& request, RunMode mode = RunMode::kQuick,
                 ChangeRecorder* recorder = nullptr, std::vector<std::string>* notes = nullptr);

}  // namespace corvane
