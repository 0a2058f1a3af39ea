// The ledger's two views of a change as it runs: a change of the helper's
// (held or not, a guard's included), and a give-back of what ended holds
// set. Each keeps what the ledger needs before anything runs, and records
// what landed once everything has ended.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace corvane {

class Ledger::ChangeRecord : public ChangeRecorder {
 public:
  // A change, held for `holder` when given. With `guarded`, the change
  // guards its hold, and is what the hold asked for. With `within`, the
  // change belongs to that hold (a guard's), and fails once the hold is
  // gone rather than start another.
  ChangeRecord(Ledger& ledger, std::optional<Holder> holder, const ChangeRequest* guarded = nullptr,
               std::uint64_t within = 0)
      : ledger_(ledger), holder_(std::move(holder)), guarded_(guarded), within_(within) {}
  ~ChangeRecord() override { ledger_.locks_.Unlock(locked_); }

  void Begin(const std::vector<std::string>& services) override;
  Status BeforeRun(const PreparedChange& change) override;
  void AfterRun(const PreparedChange& change, const RunOutcome& outcome) override;

  // The fields of each service that landed, once it has run.
  const std::map<std::string, FieldSet>& landed() const { return landed_; }

 private:
  Status RecordLocked(const PreparedChange& change, LedgerTouched& touched);
  void Keep(const ServicePlan& plan, const ServiceSettings& now, HoldRecord* hold);

  Ledger& ledger_;
  std::optional<Holder> holder_;
  const ChangeRequest* guarded_ = nullptr;
  std::uint64_t within_ = 0;
  std::uint64_t hold_id_ = 0;
  std::vector<std::string> locked_;
  std::map<std::string, FieldSet> landed_;
};

class Ledger::GiveBackRecord : public ChangeRecorder {
 public:
  // Puts back what `plan` says; the services are locked already.
  GiveBackRecord(Ledger& ledger, GiveBackPlan plan) : ledger_(ledger), plan_(std::move(plan)) {}

  void Begin(const std::vector<std::string>& services) override { chosen_ = {services.begin(), services.end()}; }
  Status BeforeRun(const PreparedChange& change) override;
  void AfterRun(const PreparedChange& change, const RunOutcome& outcome) override;

  // Once it has run: per hold, the fields of each service that are back
  // (or were already), and those another program changed since.
  using PerHold = std::map<std::uint64_t, std::map<std::string, FieldSet>>;
  const PerHold& given() const { return given_; }
  const PerHold& left() const { return left_; }
  const std::vector<ServiceSettings>& want() const { return plan_.want; }
  // Whether every invocation succeeded.
  bool all_landed() const { return all_landed_; }
  // Whether it ran at all (no read failed).
  bool ran() const { return ran_; }

 private:
  Ledger& ledger_;
  GiveBackPlan plan_;
  std::set<std::string> chosen_;
  std::map<std::string, FieldSet> changed_since_;  // per service: fields another program changed
  PerHold given_, left_;
  bool all_landed_ = false;
  bool ran_ = false;
};

}  // namespace corvane
