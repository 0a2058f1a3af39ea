/*
 * Turns readings, changes and ledger events into the text of server-sent events. Each kind of
 * event has a function that writes its data as a compact JSON object; StampData puts a type and
 * time before that object's members, and EventText frames data as one event ended by a blank line.
 * StampData and SettingsData splice text without parsing it, so they need a complete object with
 * nothing outside its braces. No state is kept between calls.
 */
#include "events/event_json.h"

#include <cstddef>
#include <ctime>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "engine/fields.h"
#include "engine/tool_options.h"

namespace corvane {
namespace {

// {"service":S,"fields":[F,…],"settings":{F:V,…}}: `fields` of `s`.
void WriteFields(JsonWriter& w, const ServiceSettings& s, FieldSet fields, bool with_values) {
  w.BeginObject();
  w.Key("service");
  w.String(s.Name);
  w.Key("fields");
  w.BeginArray();
  // Names and values both follow the order of kAllFields, so the two lists in one object match.
  for (Field field : kAllFields)
    if (fields & Bit(field)) w.String(FieldName(field));
  w.EndArray();
  if (with_values) {
    w.Key("settings");
    w.BeginObject();
    for (Field field : kAllFields) {
      if (!(fields & Bit(field))) continue;
      w.Key(FieldName(field));
      WriteFieldValue(w, s, field);
    }
    w.EndObject();
  }
  w.EndObject();
}

// Whether `error` or any error it wraps has a text with `part` in it.
bool Mentions(const Error& error, std::string_view part) {
  // Starts with the error itself and follows cause() to its end, so a phrase that only an inner
  // error holds still counts.
  for (const Error* e = &error; e != nullptr; e = e->cause())
    if (e->text().find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string EventText(std::optional<EventId> id, std::string_view type, std::string_view data) {
  // Without an id line a client keeps the last id it had, so such an event does not move the point
  // it resumes from. `data` must be a single line, since a line break would end the data field
  // early.
  if (!id) return fmt::format("event: {}\ndata: {}\n\n", type, data);
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", *id, type, data);
}

// Sets the client's reconnection delay to 2000 milliseconds; a block without a data line raises no
// event.
std::string RetryText() { return "retry: 2000\n\n"; }

std::string StampData(std::string_view type, std::chrono::system_clock::time_point time, std::string_view data) {
  const auto since = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // For 1766025000123 ms this is 123; the format below pads it to three digits, so 5 becomes
  // "005".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("time");
  w.String(fmt::format("{}.{:03}Z", stamp, millis));
  w.EndObject();
  std::string out = w.Take();
  // The data's own members follow: its object without its opening brace.
  const std::string_view rest = data.size() >= 2 ? data.substr(1) : std::string_view("}");
  // The closing brace now comes from `rest`: {"pid":1} gives "pid":1} after a comma, while {}
  // gives just the brace and no comma.
  out.pop_back();
  if (rest != "}") out += ',';
  out += rest;
  return out;
}

std::string SettingsData(const Snapshot& snapshot, bool reset) {
  std::string data = ToJson(snapshot, JsonWriter::Style::kCompact);
  if (reset) {
    // Reopens the finished object to add a member; the leading comma relies on ToJson having
    // written at least one.
    data.pop_back();
    data += R"(,"reset":true})";
  }
  return data;
}

std::string ChangedData(const ServiceChange& change, std::string_view by) {
  // The callback adds to the change's object while it is still open; an empty `by` adds nothing.
  return ChangeObject(change, [by](JsonWriter& w) {
    if (by.empty()) return;
    w.Key("by");
    w.String(by);
  });
}

std::string ServiceData(const ServiceChange& change) { return ChangeObject(change); }

// Tells one field of the first service in event.values; with no values, only the pid and whichever
// of the uid and ids are known remain.
std::string GuardData(const LedgerEvent& event, Field field, EventId undid, EventId change) {
  const bool put = event.kind == LedgerEvent::Kind::kPut;
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  if (!event.values.empty()) {
    w.Key("service");
    w.String(event.values[0].Name);
    w.Key("field");
    w.String(FieldName(field));
    w.Key("value");
    WriteFieldValue(w, event.values[0], field);
    if (put) {
      w.Key("was");
      WriteFieldValue(w, event.other, field);
    }
  }
  w.Key("pid");
  w.Int(event.pid);
  if (event.uid) {
    w.Key("uid");
    w.Int(*event.uid);
  }
  // An id of 0 means no event to refer to, so the member is left out rather than written as 0.
  if (put && undid != 0) {
    w.Key("undid");
    w.Int(static_cast<long long>(undid));
  }
  if (change != 0) {
    w.Key(put ? "put_back" : "kept");
    w.Int(static_cast<long long>(change));
  }
  w.EndObject();
  return w.Take();
}

std::string HoldEndedData(const LedgerEvent& event, const std::vector<EventId>& changes) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("pid");
  w.Int(event.pid);
  if (event.uid) {
    w.Key("uid");
    w.Int(*event.uid);
  }
  w.Key("gave_back");
  w.BeginArray();
  // values[i] pairs with fields[i]; the shorter list ends the loop.
  for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i)
    WriteFields(w, event.values[i], event.fields[i], true);
  w.EndArray();
  w.Key("left");
  w.BeginArray();
  for (const auto& [service, fields] : event.left) {
    // event.left has only names and field sets, so a settings object with just its name is enough
    // when no values are written.
    ServiceSettings named;
    named.Name = service;
    WriteFields(w, named, fields, false);
  }
  w.EndArray();
  w.Key("put_back");
  w.BeginArray();
  for (EventId id : changes) w.Int(static_cast<long long>(id));
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string ResyncData() {
  return R"({"reason":"the client fell behind; reconnect with its last event id, or read GET /services again"})";
}

std::string ClosingData() { return R"({"reason":"the helper stops"})"; }

std::string ReadFailedData(const Error& error, std::string_view service) {
  std::string_view code = "read_failed";
  // The first match wins: an error that mentions both a time limit and "signal: " is a
  // tool_timeout, not a tool_failed. The codes hang on these exact phrases, so rewording an error
  // elsewhere can turn its code into read_failed.
  if (Mentions(error, "did not finish within"))
    code = "tool_timeout";
  else if (Mentions(error, "executable file not found") || Mentions(error, "fork/exec"))
    code = "tool_missing";
  else if (Mentions(error, "exit status") || Mentions(error, "signal: "))
    code = "tool_failed";
  else if (Mentions(error, "未找到活跃的网络服务"))
    code = "no_services";
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(error.text());
  if (!service.empty()) {
    w.Key("service");
    w.String(service);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace corvane
