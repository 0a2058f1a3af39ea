// The ledger's file, as pure encoding and parsing. The form (version 3) is
// JSON lines: a first line {"version":3}, then entries, each one line that
// puts whole records and drops others:
//
//   {"put_services":[SERVICE…],"put_holds":[HOLD…],"drop_services":[NAME…],"drop_holds":[ID…]}
//
// (every member optional). A change appends one entry, flushed, so that the
// cost of a change does not grow with the ledger; the file is now and then
// written anew with one entry a record. A last line without its line feed
// is a write cut short by a crash, and is passed over.
//
// SERVICE: {"name":N,"marks":{FIELD:{"owner":ID,"in_flight":B,"any":B}…},
//           "user":S,"set":S,"before":S}, each S a snapshot of that one service.
// HOLD:    {"id":ID,"pid":P,"start":T,"uid":U,"ended":B,"fields":[[FIELD…]…],
//           "set":SNAPSHOT,"guard":{"device":D,"only_active":B,"seen":[N…]}}
//           ("guard" only for a guarded hold; "uid", the client's user,
//           missing from files of helpers that did not keep it, and then
//           the hold is any user's to end).
//
// Older forms are read too: version 2 (one JSON object) and the first form
// (a snapshot with at most one hold), neither written any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ledger/ledger_state.h"

namespace corvane {

inline constexpr int kLedgerFileVersion = 3;
// The largest file the ledger reads: as large as a snapshot file may be.
inline constexpr std::size_t kMaxLedgerFileBytes = kMaxSnapshotFileBytes;
// The most the records of a ledger may take: half the file, so that the
// file written anew with them has room for as much again in entries. A
// change that would take the ledger past it is refused before anything is
// set.
inline constexpr std::size_t kMaxLedgerBytes = kMaxLedgerFileBytes / 2 - 4096;

// The file's first line.
std::string EncodeLedgerHeader();
// One record, as it stands in an entry (no line feed).
std::string EncodeServiceRecord(const ServiceRecord& record);
std::string EncodeHoldRecord(const HoldRecord& hold);

// One entry line (with its line feed) of records already encoded.
struct LedgerEntry {
  std::vector<std::string> put_services, put_holds;  // encoded records
  std::vector<std::string> drop_services;
  std::vector<std::uint64_t> drop_holds;
  bool empty() const {
    return put_services.empty() && put_holds.empty() && drop_services.empty() && drop_holds.empty();
  }
};
std::string EncodeLedgerEntry(const LedgerEntry& entry);

// The whole ledger: the header, then an entry for each record.
std::string EncodeLedger(const LedgerState& state);

struct ParsedLedger {
  LedgerState state;
  bool torn_tail = false;  // a last entry cut short was passed over
  bool older_form = false;  // version 2 or the first form
};

// Reads any form back. Refuses, with a text that quotes nothing of the
// file, anything malformed: an unknown version, a record of the wrong
// shape, a repeated hold id. Marks that name no hold are taken as the
// helper's changes without a hold.
Result<ParsedLedger> ParseLedger(std::string_view text);

}  // namespace corvane
