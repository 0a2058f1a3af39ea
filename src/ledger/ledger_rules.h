// The ledger's rules, as pure functions of what it knows:
//
// - The user's own value of a field is the latest value the helper did not
//   set itself: before a change, a field that no longer holds what the
//   helper last set there is kept anew as the user's.
// - When a hold's client ends, every field that still holds what that
//   client set goes back to the value of the latest earlier hold whose
//   client still runs, else to the user's own. What anyone else changed
//   since is left as it is.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "ledger/ledger_state.h"

namespace corvane {

// Whether `field` of `record` still holds what the helper set there. A set
// that may have half landed counts while each part of the field holds the
// new value or the one before it.
bool HelperValueStands(const ServiceRecord& record, Field field, const ServiceSettings& now);

// The hold whose value `field` of `service` goes back to once hold `owner`
// has ended: the latest hold before it whose client still runs, that is not
// among `ending`, and that set the field; none for the user's own value.
// Owner 0, a change without a hold, comes after every hold that stands.
const HoldRecord* HeirOf(const LedgerState& state, const std::string& service, Field field, std::uint64_t owner,
                         const std::set<std::uint64_t>& ending = {});

// Per service, a hold id for each field.
using FieldOwners = std::map<std::string, std::array<std::uint64_t, 6>>;

// Settings going back: for each service, the values wanted and the fields
// to put back, and whose each field is once back (0: the user's own).
struct GiveBackPlan {
  std::vector<ServiceSettings> want;
  std::vector<FieldSet> fields;
  FieldOwners heirs;
  FieldOwners from;         // the ended hold each field is taken from
  bool every_owner = false;  // RestoreAll's: every field, whoever set it
  bool empty() const { return want.empty(); }
};

// The services that have a field whose mark names a hold that has ended.
std::set<std::string> ServicesToGiveBack(const LedgerState& state);

// Every such field among `services`, each going to its heir's value or the
// user's own.
GiveBackPlan PlanGiveBack(const LedgerState& state, const std::set<std::string>& services);

// Every field the helper set, going back to the user's own.
GiveBackPlan PlanRestoreAll(const LedgerState& state);

// Every field that the holds `ending` set, or a change without a hold, and
// that still holds it: each going to its heir among the other holds, or the
// user's own. What other holds set stays.
GiveBackPlan PlanRestoreOwn(const LedgerState& state, const std::set<std::uint64_t>& ending);

// What must hold of the ledger between changes: every mark names a hold
// the ledger has, or none; holds have distinct ids; each hold's lists
// agree.
Status CheckLedger(const LedgerState& state);

}  // namespace corvane
