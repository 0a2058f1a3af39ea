/*
 * Keeps the ledger's file in step with the state, mostly by appending one entry per save. Load
 * reads the file and counts its records; Save works out the new size, refuses or writes, and only
 * then takes over the new counts. `live_bytes_` is what the current records need and `file_bytes_`
 * what the file takes, and the gap between them decides when to write it anew. `whole_due_` forces
 * that whenever the file's end or form cannot be appended to.
 */
#include "ledger/ledger_store.h"

#include <fmt/format.h>

namespace corvane {
namespace {

std::string ServiceKey(const std::string& name) { return "s:" + name; }
std::string HoldKey(std::uint64_t id) { return "h:" + std::to_string(id); }

// What an entry of one record adds to the record itself.
constexpr std::size_t kEntryBytes = 24;
// The file is written anew once what it no longer needs passes what it
// holds (and this much).
constexpr std::size_t kLeastGarbage = 256 << 10;

}  // namespace

Result<std::optional<ParsedLedger>> LedgerStore::Load() {
  if (!dir_) return std::nullopt;
  Result<std::optional<std::string>> text = dir_->Read(kLedgerFileName, kMaxLedgerFileBytes);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    // The next save must begin the file with its header line, which an append would not write.
    whole_due_ = true;
    return std::nullopt;
  }
  Result<ParsedLedger> parsed = ParseLedger(**text);
  if (!parsed) return std::unexpected(Error::Wrap(path() + ": ", parsed.error()));
  // A torn last entry or an older form: the next save writes the file anew.
  whole_due_ = parsed->torn_tail || parsed->older_form;
  file_bytes_ = (*text)->size();
  CountRecords(parsed->state);
  return std::optional<ParsedLedger>(std::move(*parsed));
}

Result<std::string> LedgerStore::SetAside() {
  if (!dir_) return std::string();
  whole_due_ = true;
  Result<std::string> aside = dir_->SetAside(kLedgerFileName);
  if (!aside) return aside;
  return dir_->path() + "/" + *aside;
}

Status LedgerStore::Save(const LedgerState& state, const LedgerTouched& touched, bool within_bound) {
  LedgerEntry entry;
  std::map<std::string, std::size_t> sizes;  // the touched records' new sizes; 0: dropped
  for (const std::string& name : touched.services) {
    if (const ServiceRecord* r = state.FindService(name)) {
      entry.put_services.push_back(EncodeServiceRecord(*r));
      sizes[ServiceKey(name)] = entry.put_services.back().size() + kEntryBytes;
    } else {
      entry.drop_services.push_back(name);
      sizes[ServiceKey(name)] = 0;
    }
  }
  for (std::uint64_t id : touched.holds) {
    if (const HoldRecord* h = state.FindHold(id)) {
      entry.put_holds.push_back(EncodeHoldRecord(*h));
      sizes[HoldKey(id)] = entry.put_holds.back().size() + kEntryBytes;
    } else {
      entry.drop_holds.push_back(id);
      sizes[HoldKey(id)] = 0;
    }
  }
  std::size_t live = live_bytes_;
  for (const auto& [key, size] : sizes) {
    auto it = record_bytes_.find(key);
    // The old size is taken off before the new one is added, so a record put again counts once and
    // a dropped one, with size 0, not at all.
    live = live - (it == record_bytes_.end() ? 0 : it->second) + size;
  }
  // Refusal comes before any write or count changes, so the store stays as it was. Without
  // `within_bound` the size is not checked.
  refused_for_size_ = within_bound && live > kMaxLedgerBytes;
  if (refused_for_size_)
    return Fail(fmt::format("the ledger would take more than {} bytes", kMaxLedgerBytes));
  // Run only once a removal or append has succeeded, or when there is no directory to write to.
  auto commit = [&] {
    for (const auto& [key, size] : sizes) {
      if (size) {
        record_bytes_[key] = size;
      } else {
        record_bytes_.erase(key);
      }
    }
    live_bytes_ = live;
  };
  last_write_bytes_ = 0;
  if (!dir_) {
    commit();
    return {};
  }
  if (state.empty()) {
    if (Status removed = dir_->Remove(kLedgerFileName); !removed) {
      // The file may still be there, so nothing may be appended to it.
      whole_due_ = true;
      return removed;
    }
    commit();
    whole_due_ = false;
    file_bytes_ = 0;
    return {};
  }
  const std::string line = entry.empty() ? std::string() : EncodeLedgerEntry(entry);
  const std::size_t garbage = file_bytes_ > live_bytes_ ? file_bytes_ - live_bytes_ : 0;
  // With 600 KiB in the file and 200 KiB live, the 400 KiB of garbage passes the 256 KiB floor and
  // the file is written anew; at 450 KiB it is not.
  if (whole_due_ || file_bytes_ == 0 || file_bytes_ + line.size() > kMaxLedgerFileBytes ||
      garbage > std::max(live, kLeastGarbage))
    return WriteWhole(state);
  if (line.empty()) return {};
  if (Status appended = dir_->Append(kLedgerFileName, line); !appended) {
    whole_due_ = true;  // a part of the line may be there
    return appended;
  }
  commit();
  file_bytes_ += line.size();
  last_write_bytes_ = line.size();
  return {};
}

// Counts from nothing, with the same keys and the same 24 bytes a record as Save, so that later
// differences add up.
void LedgerStore::CountRecords(const LedgerState& state) {
  record_bytes_.clear();
  live_bytes_ = 0;
  for (const ServiceRecord& r : state.services)
    live_bytes_ += record_bytes_[ServiceKey(r.name)] = EncodeServiceRecord(r).size() + kEntryBytes;
  for (const HoldRecord& h : state.holds)
    live_bytes_ += record_bytes_[HoldKey(h.id)] = EncodeHoldRecord(h).size() + kEntryBytes;
}

Status LedgerStore::WriteWhole(const LedgerState& state) {
  // A whole write is rare: each record is encoded again to be counted.
  const std::string text = EncodeLedger(state);
  CountRecords(state);
  if (Status written = dir_->WriteAtomically(kLedgerFileName, text); !written) {
    whole_due_ = true;
    return written;
  }
  whole_due_ = false;
  file_bytes_ = text.size();
  last_write_bytes_ = text.size();
  return {};
}

}  // namespace corvane
