// The data of each event the feed tells, as compact JSON on one line. Pure
// functions: what a client reads in an event's "data:" line is decided here
// alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event_history.h"

#include "engine/settings_diff.h"
#include "engine/snapshot.h"
#include "ledger/ledger.h"

namespace corvane {

// One event as the stream carries it: "id: …\nevent: …\ndata: …\n\n".
// The data is compact JSON: one line. The stream's own "resync" has no id.
std::string EventText(std::optional<EventId> id, std::string_view type, std::string_view data);

// What opens every stream: how long a client waits before it reconnects.
std::string RetryText();

// The data of every event begins with its type and the time it was told:
// {"type":T,"time":"2026-12-18T02:30:00.123Z",…} with the members of
// `data`, a JSON object.
std::string StampData(std::string_view type, std::chrono::system_clock::time_point time, std::string_view data);

// "settings": every service, as GET /services shows them; with `reset`,
// "reset":true as its last member: the client's last event was not one this
// helper still keeps, and this reading replaces what it knew.
std::string SettingsData(const Snapshot& snapshot, bool reset = false);

// "changed": the fields of a changed service that one side changed, with
// "by" ("helper" or another program, "other") as its last member when it
// is known.
std::string ChangedData(const ServiceChange& change, std::string_view by);

// "added" and "removed": the service with its settings (ChangeObject).
std::string ServiceData(const ServiceChange& change);

// "put" and "conflict" of `field`:
//   {"service":S,"field":F,"value":V,"was":V,"pid":P,"undid":ID,"change":ID}:
// the value the guard put back and the other program's value it replaced,
// with the ids of the "changed" events that showed the other program's
// change and the put-back (a put); or the other program's value that stays,
// with the id of the change that set it (a conflict, without "was" and
// "undid"). An id is left out where no event showed the change.
std::string GuardData(const LedgerEvent& event, Field field, EventId undid, EventId change);

// "hold_ended": {"pid":P,"gave_back":[{"service":S,"fields":[…],"settings":{…}},…],
//                "left":[{"service":S,"fields":[…]},…],"changes":[ID,…]}
// with the ids of the "changed" events that showed what was given back.
std::string HoldEndedData(const LedgerEvent& event, const std::vector<EventId>& changes);

// "resync": why the stream ends, and what the client reads again.
std::string ResyncData();

// "closing": the stream's last event when the helper stops.
std::string ClosingData();

// "read_failed": {"code":C,"message":M}, when the services could not be
// read, or {"code":C,"message":M,"service":S} when one service could not,
// and keeps its last known settings. The code is one of "tool_timeout"
// (networksetup ran past its time limit), "tool_missing" (it could not be
// run), "tool_failed" (it failed), "no_services" (no service is active)
// and "read_failed" (anything else).
std::string ReadFailedData(const Error& error, std::string_view service = {});

}  // namespace corvane
