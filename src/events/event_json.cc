#include "events/event_json.h"

#include <cstddef>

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

}  // namespace

std::string SettingsData(const Snapshot& snapshot) { return ToJson(snapshot, JsonWriter::Style::kCompact); }

std::string ChangedData(const ServiceChange& change, std::string_view by) {
  return ChangeObject(change, [by](JsonWriter& w) {
    w.Key("by");
    w.String(by);
  });
}

std::string ServiceData(const ServiceChange& change) { return ChangeObject(change); }

std::string GuardData(const LedgerEvent& event) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  if (!event.values.empty() && !event.fields.empty()) {
    for (Field field : kAllFields) {
      if (!(event.fields[0] & Bit(field))) continue;
      w.Key("service");
      w.String(event.values[0].Name);
      w.Key("field");
      w.String(FieldName(field));
      w.Key("value");
      WriteFieldValue(w, event.values[0], field);
      if (event.kind == LedgerEvent::Kind::kPut) {
        w.Key("was");
        WriteFieldValue(w, event.other, field);
      }
      break;
    }
  }
  w.Key("pid");
  w.Int(event.pid);
  w.EndObject();
  return w.Take();
}

std::string HoldEndedData(const LedgerEvent& event) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("pid");
  w.Int(event.pid);
  w.Key("gave_back");
  w.BeginArray();
  for (std::size_t i = 0; i < event.values.size() && i < event.fields.size(); ++i)
    WriteFields(w, event.values[i], event.fields[i], true);
  w.EndArray();
  w.Key("left");
  w.BeginArray();
  for (const auto& [service, fields] : event.left) {
    ServiceSettings named;
    named.Name = service;
    WriteFields(w, named, fields, false);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string ResyncData() { return R"({"reason":"the client fell behind; read GET /services again"})"; }

std::string ErrorData(std::string_view message) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.EndObject();
  return w.Take();
}

}  // namespace corvane
