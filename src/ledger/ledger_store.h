// The ledger on disk: its file in the state folder, loaded once, then
// kept in step with the ledger by appending an entry for what each change
// touched, and written anew when what it no longer needs outgrows what it
// holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/state_dir.h"
#include "ledger/ledger_file.h"

namespace corvane {

inline constexpr char kLedgerFileName[] = "kept.json";

// The records a change touched: each is saved as the state has it then,
// or dropped when the state has it no longer.
struct LedgerTouched {
  std::set<std::string> services;
  std::set<std::uint64_t> holds;
  bool empty() const { return services.empty() && holds.empty(); }
};

class LedgerStore {
 public:
  // No folder: the ledger lives in memory only, and every save succeeds.
  explicit LedgerStore(std::optional<StateDir> dir) : dir_(std::move(dir)) {}

  // The ledger as the file has it: none when there is no file. A file
  // that cannot be used fails, with a text naming the file and the fault;
  // the caller sets it aside.
  Result<std::optional<ParsedLedger>> Load();
  // Renames the file out of the way; returns its new path.
  Result<std::string> SetAside();

  // Saves what `touched` names as `state` has it. With `within_bound`, a
  // save that would take the ledger's records past kMaxLedgerBytes fails
  // before anything is written. A failed save is made good by the next one,
  // which writes the whole file.
  Status Save(const LedgerState& state, const LedgerTouched& touched, bool within_bound);

  // Whether the last save was refused for the bound (and wrote nothing).
  bool refused_for_size() const { return refused_for_size_; }
  // The bytes the last save wrote (for measurements).
  std::size_t last_write_bytes() const { return last_write_bytes_; }
  std::string path() const { return dir_ ? dir_->path() + "/" + kLedgerFileName : std::string(); }

 private:
  Status WriteWhole(const LedgerState& state);
  // Takes each record's size anew from `state`.
  void CountRecords(const LedgerState& state);

  std::optional<StateDir> dir_;
  bool whole_due_ = true;      // the file does not (or may not) hold the ledger: write it whole
  std::size_t file_bytes_ = 0;  // the file's size as written
  // Each record's encoded size, by "s:NAME" or "h:ID", and their sum.
  std::map<std::string, std::size_t> record_bytes_;
  std::size_t live_bytes_ = 0;
  std::size_t last_write_bytes_ = 0;
  bool refused_for_size_ = false;
};

}  // namespace corvane
