// The data of each event the feed tells, as compact JSON on one line. Pure
// functions: what a client reads in an event's "data:" line is decided here
// alone.
#pragma once

#include <string>
#include <string_view>

#include "engine/settings_diff.h"
#include "engine/snapshot.h"
#include "ledger/ledger.h"

namespace corvane {

// "settings": every service, as GET /services shows them.
std::string SettingsData(const Snapshot& snapshot);

// "changed": the fields of a changed service that one side changed, with
// "by" ("helper" or another program, "other") as its last member.
std::string ChangedData(const ServiceChange& change, std::string_view by);

// "added" and "removed": the service with its settings (ChangeObject).
std::string ServiceData(const ServiceChange& change);

// "put" and "conflict": {"service":S,"field":F,"value":V,"was":V,"pid":P}:
// the value the guard puts back and the other program's value it replaces
// (a put), or the other program's value that stays (a conflict, without
// "was").
std::string GuardData(const LedgerEvent& event);

// "hold_ended": {"pid":P,"gave_back":[{"service":S,"fields":[…],"settings":{…}},…],
//                "left":[{"service":S,"fields":[…]},…]}
std::string HoldEndedData(const LedgerEvent& event);

// "resync": why the stream ends, and what the client reads again.
std::string ResyncData();

// "error": {"message":M}, when the services could not be read.
std::string ErrorData(std::string_view message);

}  // namespace corvane
