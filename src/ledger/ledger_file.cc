/*
 * Turns the ledger's state into the text of its file and back. Encoding writes a header line, then
 * one JSON object a line that puts or drops services and holds; reading replays those lines from
 * an empty state, so a later line overrides an earlier one. ParseLedger picks the reader by the
 * shape of the text, since two older forms are a single JSON document. Whichever reader ran,
 * Settle then checks the whole state. Apart from a last line without its newline, a malformed part
 * makes the whole text fail, so a caller gets a complete state or an error.
 */
#include "ledger/ledger_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json_writer.h"

namespace corvane {
namespace {

using Json = nlohmann::json;

std::optional<Field> FieldNamed(std::string_view name) {
  // The name must match exactly; the callers turn an unknown one into an error rather than skip
  // it.
  for (Field field : kAllFields)
    if (FieldName(field) == name) return field;
  return std::nullopt;
}

// A whole number member of `object` in [low, high].
std::optional<long long> Whole(const Json& object, const char* key, long long low, long long high) {
  auto it = object.find(key);
  // A number with a fraction or an exponent, such as 1.0, is refused. An unsigned value of 2^63 or
  // more turns negative in the conversion below, and so fails the lower bound, which is 0 or more
  // in every call here.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const long long v = it->get<long long>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

std::optional<bool> Boolean(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> Text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Well below the limit of long long, so that an id read here can be written again through a signed
// cast and can still be counted up by one.
constexpr long long kLargestId = 1LL << 62;

// A member of `object` that is a snapshot, read back as one.
Result<std::vector<ServiceSettings>> SnapshotMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return Fail(fmt::format("{}: missing", key));
  // ParseSnapshot takes text, so the member is written out again for it. The replace handler keeps
  // dump from throwing on text that is not UTF-8.
  Result<Snapshot> parsed = ParseSnapshot(it->dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!parsed) return Fail(fmt::format("{}: not a snapshot", key));
  return std::move(parsed->Services);
}

// A member that is a snapshot of the one service `name`.
Result<ServiceSettings> OneServiceMember(const Json& object, const char* key, const std::string& name) {
  Result<std::vector<ServiceSettings>> services = SnapshotMember(object, key);
  if (!services) return std::unexpected(services.error());
  // WriteOneService writes exactly one service under the record's own name; with another name, the
  // values of one service could be given back to another.
  if (services->size() != 1 || services->front().Name != name) return Fail(fmt::format("{}: not of its service", key));
  return std::move(services->front());
}

// Wraps the service in an object with a list of one, the snapshot shape that OneServiceMember
// reads back.
void WriteOneService(JsonWriter& w, const char* key, const ServiceSettings& s) {
  w.Key(key);
  w.BeginObject();
  w.Key("services");
  w.BeginArray();
  WriteService(w, s, true);
  w.EndArray();
  w.EndObject();
}

// An empty set becomes an empty list, not a missing one, because a hold needs one list for each of
// its services.
void WriteFields(JsonWriter& w, FieldSet fields) {
  w.BeginArray();
  for (Field field : kAllFields)
    if (fields & Bit(field)) w.String(FieldName(field));
  w.EndArray();
}

Result<FieldSet> ParseFields(const Json& list) {
  if (!list.is_array()) return Fail("holds: malformed fields");
  // The order of the names does not matter and a repeated one changes nothing, as each only sets
  // its bit.
  FieldSet fields = 0;
  for (const Json& name : list) {
    const std::optional<Field> field = name.is_string() ? FieldNamed(name.get<std::string>()) : std::nullopt;
    if (!field) return Fail("holds: unknown field");
    fields |= Bit(*field);
  }
  return fields;
}

Result<ServiceRecord> ParseServiceRecord(const Json& r) {
  if (!r.is_object()) return Fail("services: not an object");
  const std::optional<std::string> name = Text(r, "name");
  auto marks = r.find("marks");
  if (!name || name->empty() || marks == r.end() || !marks->is_object()) return Fail("services: malformed");
  ServiceRecord record;
  record.name = *name;
  // The file's keys differ from the members' names: "set" is helper_set and "before" is
  // before_set. EncodeServiceRecord must use the same keys.
  for (auto [member, into] : {std::pair{"user", &record.user}, {"set", &record.helper_set}, {"before", &record.before_set}}) {
    Result<ServiceSettings> settings = OneServiceMember(r, member, *name);
    if (!settings) return Fail("services: " + settings.error().text());
    *into = std::move(*settings);
  }
  // A field that is not listed stays without a mark. Owner 0 is allowed and means a change made
  // without a hold.
  for (auto it = marks->begin(); it != marks->end(); ++it) {
    const std::optional<Field> field = FieldNamed(it.key());
    if (!field || !it->is_object()) return Fail("marks: unknown field");
    const auto owner = Whole(*it, "owner", 0, kLargestId);
    const auto in_flight = Boolean(*it, "in_flight");
    const auto any = Boolean(*it, "any");
    if (!owner || !in_flight || !any) return Fail("marks: malformed");
    record.marks[FieldIndex(*field)] = FieldMark{static_cast<std::uint64_t>(*owner), *in_flight, *any};
  }
  // A record is kept only for the sake of its marks, so one without any is taken as a fault in the
  // file.
  if (!record.Marked()) return Fail("services: a record with no mark");
  return record;
}

// A hold of version 2 or 3; `seen_key` names the guard's list of services.
Result<HoldRecord> ParseHoldRecord(const Json& h, const char* seen_key) {
  if (!h.is_object()) return Fail("holds: not an object");
  // Ids begin at 1 because 0, as the owner of a mark, means no hold. The bound on the pid is the
  // largest 32-bit signed number, so the cast to pid_t below loses nothing.
  const auto id = Whole(h, "id", 1, kLargestId);
  const auto pid = Whole(h, "pid", 1, 0x7fffffff);
  const auto ended = Boolean(h, "ended");
  const auto start = Text(h, "start");
  auto fields = h.find("fields");
  Result<std::vector<ServiceSettings>> values = SnapshotMember(h, "set");
  // The lists in "fields" and the services in "set" belong together by position: the second list
  // names the fields of the second service. Two services with one list would leave a service
  // without its fields, so the sizes must agree.
  if (!id || !pid || !ended || !start || fields == h.end() || !fields->is_array() || !values ||
      fields->size() != values->size())
    return Fail("holds: malformed");
  HoldRecord hold;
  hold.id = static_cast<std::uint64_t>(*id);
  hold.holder.process = {static_cast<pid_t>(*pid), *start};
  // A hold without a user is valid, and RestoreOwn lets anyone end it. A uid that is there but
  // malformed fails instead, or a damaged entry would turn into such a hold.
  if (h.contains("uid")) {
    const auto uid = Whole(h, "uid", 0, 0xffffffffLL);
    if (!uid) return Fail("holds: malformed uid");
    hold.holder.uid = static_cast<uid_t>(*uid);
  }
  // What was just read is by definition what the file holds, so both flags start equal.
  hold.ended = hold.ended_saved = *ended;
  hold.values = std::move(*values);
  for (const Json& list : *fields) {
    Result<FieldSet> parsed = ParseFields(list);
    if (!parsed) return std::unexpected(parsed.error());
    hold.fields.push_back(*parsed);
  }
  // No "guard" member means a hold without a guard; one that is there must be complete.
  if (auto guard = h.find("guard"); guard != h.end()) {
    if (!guard->is_object()) return Fail("holds: malformed guard");
    const auto device = Text(*guard, "device");
    const auto only_active = Boolean(*guard, "only_active");
    auto seen = guard->find(seen_key);
    if (!device || !only_active || seen == guard->end() || !seen->is_array()) return Fail("holds: malformed guard");
    HoldGuard g{*device, *only_active, {}};
    for (const Json& name : *seen) {
      if (!name.is_string()) return Fail("holds: malformed guard");
      g.seen.push_back(name.get<std::string>());
    }
    hold.guard = std::move(g);
  }
  return hold;
}

// Marks that name no hold are the helper's changes without one; holds
// must not share an id.
Status Settle(LedgerState& state) {
  // Runs only once everything is read: EncodeLedger writes services before holds, so a mark's
  // owner may come later in the text than the mark. ParseLines replaces a hold whose id it meets
  // again, so a repeated id can only come from a version 2 list.
  std::set<std::uint64_t> ids;
  for (const HoldRecord& h : state.holds)
    if (!ids.insert(h.id).second) return Fail("holds: repeated id");
  // With holds 3 and 5, a mark owned by 7 gets owner 0. Left at 7 it would wait for the end of a
  // hold that does not exist.
  for (ServiceRecord& r : state.services)
    for (auto& mark : r.marks)
      if (mark && mark->owner != 0 && !ids.contains(mark->owner)) mark->owner = 0;
  return {};
}

// Version 3: the entries after the header, applied in their order.
Result<ParsedLedger> ParseLines(std::string_view text) {
  ParsedLedger parsed;
  LedgerState& state = parsed.state;
  // Relies on ParseLedger having found a newline; without one, find gives npos and the sum wraps
  // to 0.
  std::size_t at = text.find('\n') + 1;  // past the header
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // Only the piece after the last newline is dropped, and the entries before it stand. A broken
    // line that does have its newline fails the whole file below, as does an empty line.
    if (end == std::string_view::npos) {
      parsed.torn_tail = true;  // a write cut short: it never happened
      break;
    }
    const Json entry = Json::parse(text.substr(at, end - at), nullptr, /*allow_exceptions=*/false);
    at = end + 1;
    if (entry.is_discarded() || !entry.is_object()) return Fail("an entry is not JSON");
    // The JSON library keeps an object's members sorted by key, so within one entry the drops are
    // applied before the puts, whatever their order in the text. An entry that drops and puts the
    // same hold therefore leaves it in place.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (!it->is_array()) return Fail("an entry is malformed");
      if (it.key() == "put_services") {
        for (const Json& r : *it) {
          Result<ServiceRecord> record = ParseServiceRecord(r);
          if (!record) return std::unexpected(record.error());
          // A put carries the whole record, so it replaces the old one outright and keeps its
          // place in the list; nothing is merged.
          if (ServiceRecord* found = state.FindService(record->name)) {
            *found = std::move(*record);
          } else {
            state.services.push_back(std::move(*record));
          }
        }
      } else if (it.key() == "put_holds") {
        for (const Json& h : *it) {
          Result<HoldRecord> hold = ParseHoldRecord(h, "seen");
          if (!hold) return std::unexpected(hold.error());
          if (HoldRecord* found = state.FindHold(hold->id)) {
            *found = std::move(*hold);
          } else {
            state.holds.push_back(std::move(*hold));
          }
        }
      } else if (it.key() == "drop_services") {
        for (const Json& name : *it) {
          if (!name.is_string()) return Fail("an entry is malformed");
          // Dropping a name that is not there does nothing.
          std::erase_if(state.services, [&](const ServiceRecord& r) { return r.name == name.get<std::string>(); });
        }
      } else if (it.key() == "drop_holds") {
        for (const Json& id : *it) {
          // The parser stores whole numbers from 0 up as unsigned, so this refuses negative
          // numbers and fractions.
          if (!id.is_number_unsigned()) return Fail("an entry is malformed");
          std::erase_if(state.holds, [&](const HoldRecord& h) { return h.id == id.get<std::uint64_t>(); });
        }
      } else {
        return Fail("an entry is malformed");
      }
    }
  }
  return parsed;
}

// Version 2: one object with parallel lists of the services' values and
// marks, and the holds.
Result<LedgerState> ParseVersion2(const Json& doc) {
  LedgerState state;
  Result<std::vector<ServiceSettings>> user = SnapshotMember(doc, "user"), set = SnapshotMember(doc, "set"),
                                       alt = SnapshotMember(doc, "alt");
  for (const auto* part : {&user, &set, &alt})
    if (!*part) return std::unexpected(part->error());
  auto marks = doc.find("marks");
  // The four lists are read with one index below, so their sizes must agree before the loop
  // starts; the names are compared there as well.
  if (marks == doc.end() || !marks->is_array() || marks->size() != user->size() || set->size() != user->size() ||
      alt->size() != user->size())
    return Fail("marks: not one for each service");
  for (std::size_t i = 0; i < user->size(); ++i) {
    const Json& m = (*marks)[i];
    if (!m.is_object()) return Fail("marks: not an object");
    ServiceRecord r{(*user)[i].Name, (*user)[i], (*set)[i], (*alt)[i], {}};
    if ((*set)[i].Name != r.name || (*alt)[i].Name != r.name) return Fail("marks: services disagree");
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::optional<Field> field = FieldNamed(it.key());
      if (!field || !it->is_object()) return Fail("marks: unknown field");
      // "setter" and "pending" fill the places that "owner" and "in_flight" fill in version 3.
      const auto setter = Whole(*it, "setter", 0, kLargestId);
      const auto pending = Boolean(*it, "pending");
      const auto any = Boolean(*it, "any");
      if (!setter || !pending || !any) return Fail("marks: malformed");
      r.marks[FieldIndex(*field)] = FieldMark{static_cast<std::uint64_t>(*setter), *pending, *any};
    }
    // This form lists services without marks too; they are passed over here, where
    // ParseServiceRecord would fail.
    if (r.Marked()) state.services.push_back(std::move(r));
  }
  auto holds = doc.find("holds");
  if (holds == doc.end() || !holds->is_array()) return Fail("holds: missing");
  for (const Json& h : *holds) {
    Result<HoldRecord> hold = ParseHoldRecord(h, "known");
    if (!hold) return std::unexpected(hold.error());
    state.holds.push_back(std::move(*hold));
  }
  return state;
}

// The first form: the user's settings of every service the helper
// changed, and at most one hold, which gave all of them back.
Result<LedgerState> ParseFirstForm(std::string_view text) {
  Result<Snapshot> kept = ParseSnapshot(text);
  if (!kept) return Fail("not a kept snapshot");
  LedgerState state;
  for (const ServiceSettings& s : kept->Services) {
    ServiceRecord r;
    r.name = s.Name;
    // This form has only the user's values, so they stand in for the other two as well, and the
    // third member of each mark, true here, records that.
    r.user = r.helper_set = r.before_set = s;
    // Every field is marked. The owner is 1, the id given to the hold below, or 0 when there is no
    // hold; the two numbers must stay the same, or Settle would cut the marks loose from their
    // hold.
    for (auto& mark : r.marks) mark = FieldMark{kept->Hold ? 1u : 0u, false, true};
    state.services.push_back(std::move(r));
  }
  if (kept->Hold) {
    HoldRecord hold;
    hold.id = 1;
    hold.holder.process = *kept->Hold;
    hold.values = kept->Services;
    // One set for each service, to match `values` by position. The hold's user stays unset, as
    // this form does not tell it.
    hold.fields.assign(kept->Services.size(), kEveryField);
    state.holds.push_back(std::move(hold));
  }
  return state;
}

}  // namespace

// The doubled braces are fmt's way to write single ones. The newline is part of the header:
// ParseLedger looks for it to tell this form from the older ones.
std::string EncodeLedgerHeader() { return fmt::format("{{\"version\":{}}}\n", kLedgerFileVersion); }

// The result goes into an entry as it is, so it must stay on one line: ParseLines cuts the text at
// every newline.
std::string EncodeServiceRecord(const ServiceRecord& record) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("name");
  w.String(record.name);
  w.Key("marks");
  w.BeginObject();
  for (Field field : kAllFields) {
    const std::optional<FieldMark>& mark = record.marks[FieldIndex(field)];
    // Fields without a mark are left out, which the reader takes as no mark.
    if (!mark) continue;
    w.Key(FieldName(field));
    w.BeginObject();
    w.Key("owner");
    w.Int(static_cast<long long>(mark->owner));
    w.Key("in_flight");
    w.Bool(mark->in_flight);
    w.Key("any");
    w.Bool(mark->from_old_file);
    w.EndObject();
  }
  w.EndObject();
  WriteOneService(w, "user", record.user);
  WriteOneService(w, "set", record.helper_set);
  WriteOneService(w, "before", record.before_set);
  w.EndObject();
  return w.Take();
}

std::string EncodeHoldRecord(const HoldRecord& hold) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.BeginObject();
  w.Key("id");
  w.Int(static_cast<long long>(hold.id));
  w.Key("pid");
  w.Int(hold.holder.process.pid);
  w.Key("start");
  w.String(hold.holder.process.start);
  // Left out when unknown, not written as null, which ParseHoldRecord would refuse as malformed.
  if (hold.holder.uid) {
    w.Key("uid");
    w.Int(*hold.holder.uid);
  }
  w.Key("ended");
  w.Bool(hold.ended);
  w.Key("fields");
  w.BeginArray();
  // Same order as the services written under "set" just below, since the reader pairs them by
  // position.
  for (FieldSet fields : hold.fields) WriteFields(w, fields);
  w.EndArray();
  w.Key("set");
  w.BeginObject();
  w.Key("services");
  w.BeginArray();
  for (const ServiceSettings& s : hold.values) WriteService(w, s, true);
  w.EndArray();
  w.EndObject();
  if (hold.guard) {
    w.Key("guard");
    w.BeginObject();
    w.Key("device");
    w.String(hold.guard->device);
    w.Key("only_active");
    w.Bool(hold.guard->only_active);
    w.Key("seen");
    w.BeginArray();
    for (const std::string& s : hold.guard->seen) w.String(s);
    w.EndArray();
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Lists that are empty are left out: dropping holds 4 and 7 alone gives {"drop_holds":[4,7]}. With
// nothing to tell, the line is {}, which reads back as no change.
std::string EncodeLedgerEntry(const LedgerEntry& entry) {
  std::string line = "{";
  auto list = [&](const char* key, const std::vector<std::string>& items, bool quoted) {
    if (items.empty()) return;
    // Longer than the opening brace means that a member is already there and needs a comma after
    // it.
    if (line.size() > 1) line += ',';
    line += fmt::format("\"{}\":[", key);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) line += ',';
      // Service names are plain text and need escaping; records and ids are JSON already, and
      // quoting them would turn them into strings that the reader refuses.
      if (quoted) {
        AppendJsonString(line, items[i]);
      } else {
        line += items[i];
      }
    }
    line += ']';
  };
  list("put_services", entry.put_services, false);
  list("put_holds", entry.put_holds, false);
  list("drop_services", entry.drop_services, true);
  std::vector<std::string> ids;
  for (std::uint64_t id : entry.drop_holds) ids.push_back(std::to_string(id));
  list("drop_holds", ids, false);
  // The newline completes the entry: without it, ParseLines takes the line as cut short and
  // ignores it.
  line += "}\n";
  return line;
}

std::string EncodeLedger(const LedgerState& state) {
  std::string text = EncodeLedgerHeader();
  // Each record gets an entry of its own. An empty state gives the header alone, which reads back
  // as an empty state.
  for (const ServiceRecord& r : state.services) text += EncodeLedgerEntry({{EncodeServiceRecord(r)}, {}, {}, {}});
  for (const HoldRecord& h : state.holds) text += EncodeLedgerEntry({{}, {EncodeHoldRecord(h)}, {}, {}});
  return text;
}

Result<ParsedLedger> ParseLedger(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  if (first_end != std::string_view::npos) {
    const Json header = Json::parse(text.substr(0, first_end), nullptr, /*allow_exceptions=*/false);
    // Only a first line that is an object with "version" and nothing else is a header. A version 2
    // document on a single line has more members, and one spread over lines does not parse from
    // its first line, so both go on to the code below.
    if (!header.is_discarded() && header.is_object() && header.contains("version") && header.size() == 1) {
      // With equal bounds, Whole accepts just that one number.
      if (Whole(header, "version", kLedgerFileVersion, kLedgerFileVersion) == std::nullopt)
        return Fail("unknown version");
      Result<ParsedLedger> parsed = ParseLines(text);
      if (!parsed) return parsed;
      if (Status settled = Settle(parsed->state); !settled) return std::unexpected(settled.error());
      return parsed;
    }
  }
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("not JSON");
  ParsedLedger parsed;
  // Tells the caller that the text was not in the form that EncodeLedger writes.
  parsed.older_form = true;
  Result<LedgerState> state = [&]() -> Result<LedgerState> {
    // The first form has no "version" member; that absence alone tells it from version 2. A
    // current header that lacks its newline also gets this far and fails as an unknown version.
    if (!doc.contains("version")) return ParseFirstForm(text);
    if (Whole(doc, "version", 2, 2) == std::nullopt) return Fail("unknown version");
    return ParseVersion2(doc);
  }();
  if (!state) return std::unexpected(state.error());
  parsed.state = std::move(*state);
  if (Status settled = Settle(parsed.state); !settled) return std::unexpected(settled.error());
  return parsed;
}

}  // namespace corvane
