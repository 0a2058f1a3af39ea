// The event feed's pieces in process, without a thread or a simulator: which
// changes are the helper's own (on a clock the test moves), the data of each
// event, and the subscribers' queues.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fields.h"
#include "engine/tool_options.h"
#include "events/event_json.h"
#include "events/own_changes.h"
#include "events/subscriptions.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 10s;

ServiceSettings Named(const std::string& service) {
  ServiceSettings s;
  s.Name = service;
  return s;
}

ServiceSettings WithWeb(const std::string& service, const std::string& host, int port) {
  ServiceSettings s = Named(service);
  s.Web = {true, host, port, false};
  return s;
}

// The ledger's event of `kind` for `fields` of each service in `values`.
LedgerEvent Told(LedgerEvent::Kind kind, std::vector<ServiceSettings> values, std::vector<FieldSet> fields) {
  LedgerEvent event;
  event.kind = kind;
  event.values = std::move(values);
  event.fields = std::move(fields);
  return event;
}

// The helper's own changes on a clock that moves only when told.
class OwnChangesTest : public testing::Test {
 protected:
  // The helper begins to set `fields` of `values`.
  void Setting(std::vector<ServiceSettings> values, std::vector<FieldSet> fields) {
    own_.Notice(Told(LedgerEvent::Kind::kSetting, values, fields));
  }
  // Those invocations end.
  void Set(std::vector<ServiceSettings> values, std::vector<FieldSet> fields) {
    own_.Notice(Told(LedgerEvent::Kind::kSet, values, fields));
  }

  OwnChanges::Clock::time_point now_{};
  OwnChanges own_{kGrace, [this] { return now_; }};
};

// One field of one service set to `set`, and a reading that shows, `after`
// the invocations began (or ended), the value set or another one.
struct OneFieldCase {
  const char* name;
  bool ended;                        // the invocations have ended (kSet)
  std::chrono::milliseconds after;   // since they began or ended
  bool shows_set;                    // the reading shows the value set
  bool own;                          // the change is the helper's
  bool still_claimed;                // a later reading of the value set is still the helper's
};

TEST_F(OwnChangesTest, OneField) {
  const OneFieldCase kCases[] = {
      {"running, another value", false, 60s, false, true, true},
      {"running, the value set", false, 0ms, true, true, false},
      {"landed within grace", true, 5s, true, true, false},
      {"landed as grace ends", true, kGrace, true, true, false},
      {"landed after grace", true, kGrace + 1ms, true, false, false},
      {"another value within grace", true, 5s, false, false, true},
      {"another value after grace", true, kGrace + 1ms, false, false, false},
  };
  const ServiceSettings set = WithWeb("Wi-Fi", "10.0.0.1", 1);
  const ServiceSettings other = WithWeb("Wi-Fi", "other.example", 3128);
  for (const OneFieldCase& c : kCases) {
    SCOPED_TRACE(c.name);
    own_.Clear();
    Setting({set}, {Bit(Field::kWeb)});
    if (c.ended) Set({set}, {Bit(Field::kWeb)});
    now_ += c.after;
    EXPECT_EQ(own_.Claim("Wi-Fi", Field::kWeb, c.shows_set ? set : other), c.own);
    EXPECT_EQ(own_.Claim("Wi-Fi", Field::kWeb, set), c.still_claimed);
  }
}

// Two services, several fields each, set together; the reading comes within
// the grace time and shows some fields as set and others not.
TEST_F(OwnChangesTest, SeveralFieldsAndServices) {
  ServiceSettings wifi = WithWeb("Wi-Fi", "10.0.0.1", 1);
  wifi.Bypass = {"a"};
  ServiceSettings dock = WithWeb("Dock", "10.0.0.2", 2);
  dock.AutoDiscovery = true;
  const std::vector<ServiceSettings> values = {wifi, dock};
  const std::vector<FieldSet> fields = {Bit(Field::kWeb) | Bit(Field::kBypass), Bit(Field::kAutoDiscovery)};
  Setting(values, fields);
  Set(values, fields);
  now_ += 1s;

  ServiceSettings wifi_read = wifi, dock_read = WithWeb("Dock", "elsewhere", 9);
  wifi_read.Bypass = {"b"};  // another program's bypass list
  dock_read.AutoDiscovery = true;
  const struct {
    const char* service;
    Field field;
    const ServiceSettings& read;
    bool own;
  } kCases[] = {
      {"Wi-Fi", Field::kWeb, wifi_read, true},
      {"Wi-Fi", Field::kBypass, wifi_read, false},
      {"Wi-Fi", Field::kSocks, wifi_read, false},  // not the helper's to set
      {"Dock", Field::kAutoDiscovery, dock_read, true},
      {"Dock", Field::kWeb, dock_read, false},
      {"Ethernet", Field::kWeb, wifi_read, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::string(FieldName(c.field)));
    EXPECT_EQ(own_.Claim(c.service, c.field, c.read), c.own);
  }
}

TEST_F(OwnChangesTest, RunningStartedAndExpiry) {
  const ServiceSettings wifi = WithWeb("Wi-Fi", "10.0.0.1", 1);
  EXPECT_FALSE(own_.Running());
  Setting({wifi}, {Bit(Field::kWeb) | Bit(Field::kBypass)});
  EXPECT_TRUE(own_.Running());
  EXPECT_EQ(own_.started(), 2u);
  Set({wifi}, {Bit(Field::kWeb) | Bit(Field::kBypass)});
  EXPECT_FALSE(own_.Running());
  // Within the grace time nothing is forgotten; after it, everything is.
  now_ += kGrace;
  own_.Expire();
  EXPECT_TRUE(own_.Claim("Wi-Fi", Field::kWeb, wifi));
  now_ += 1ms;
  own_.Expire();
  // Asked at a time within the grace, so that only Expire can have forgotten it.
  now_ -= 1ms;
  EXPECT_FALSE(own_.Claim("Wi-Fi", Field::kBypass, wifi));
  EXPECT_EQ(own_.started(), 2u);
}

TEST(EventJsonTest, EachKindsData) {
  LedgerEvent put = Told(LedgerEvent::Kind::kPut, {WithWeb("Wi-Fi", "10.0.0.1", 1)}, {Bit(Field::kWeb)});
  put.pid = 42;
  put.uid = 501;
  put.other = WithWeb("Wi-Fi", "other.example", 3128);
  LedgerEvent conflict = put;
  conflict.kind = LedgerEvent::Kind::kConflict;
  ServiceSettings given = WithWeb("Wi-Fi", "10.0.0.1", 1);
  given.Bypass = {"a"};
  LedgerEvent ended = Told(LedgerEvent::Kind::kHoldEnded, {given}, {Bit(Field::kWeb) | Bit(Field::kBypass)});
  ended.pid = 7;
  ended.uid = 0;
  ended.left = {{"Dock", Bit(Field::kPac)}};
  ServiceChange changed{ServiceChange::Kind::kChanged, "Wi-Fi", Named("Wi-Fi"),
                        WithWeb("Wi-Fi", "10.0.0.1", 1), {Field::kWeb}};
  Snapshot one{{Named("Wi-Fi")}, {}};

  const struct {
    const char* name;
    std::string data;
    std::string want;
  } kCases[] = {
      {"put", GuardData(put, Field::kWeb, 11, 12),
       R"({"service":"Wi-Fi","field":"web","value":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},)"
       R"("was":{"enable":true,"host":"other.example","port":3128,"authenticated":false},"pid":42,"uid":501,)"
       R"("undid":11,"put_back":12})"},
      {"conflict", GuardData(conflict, Field::kWeb, 0, 13),
       R"({"service":"Wi-Fi","field":"web","value":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},)"
       R"("pid":42,"uid":501,"kept":13})"},
      {"conflict without values", GuardData(Told(LedgerEvent::Kind::kConflict, {}, {}), Field::kWeb, 0, 0),
       R"({"pid":0})"},
      {"hold_ended", HoldEndedData(ended, {14, 15}),
       R"({"pid":7,"uid":0,"gave_back":[{"service":"Wi-Fi","fields":["web","bypass"],"settings":)"
       R"({"web":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},"bypass":["a"]}}],)"
       R"("left":[{"service":"Dock","fields":["pac"]}],"put_back":[14,15]})"},
      {"changed", ChangedData(changed, "helper"),
       R"({"service":"Wi-Fi","fields":["web"],)"
       R"("old":{"web":{"enable":false,"host":"","port":0,"authenticated":false}},)"
       R"("new":{"web":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false}},"by":"helper"})"},
      {"settings", SettingsData(one), ToJson(one, JsonWriter::Style::kCompact)},
      {"settings after a reset", SettingsData(one, true),
       ToJson(one, JsonWriter::Style::kCompact).substr(0, ToJson(one, JsonWriter::Style::kCompact).size() - 1) +
           R"(,"reset":true})"},
      {"read_failed: a time limit", ReadFailedData(Error::Wrap("networksetup: ", Error("did not finish within 1s; killed"))),
       R"({"code":"tool_timeout","message":"networksetup: did not finish within 1s; killed"})"},
      {"read_failed: no tool", ReadFailedData(Error("exec: \"networksetup\": executable file not found in $PATH")),
       R"({"code":"tool_missing","message":"exec: \"networksetup\": executable file not found in $PATH"})"},
      {"read_failed: a failing tool", ReadFailedData(Error("exit status 4")),
       R"({"code":"tool_failed","message":"exit status 4"})"},
      {"read_failed: anything else", ReadFailedData(Error("token too long")),
       R"({"code":"read_failed","message":"token too long"})"},
      {"read_failed: one service", ReadFailedData(Error("exit status 4"), "Wi-Fi"),
       R"({"code":"tool_failed","message":"exit status 4","service":"Wi-Fi"})"},
      {"changed, by nobody known", ChangedData(changed, ""),
       R"({"service":"Wi-Fi","fields":["web"],)"
       R"("old":{"web":{"enable":false,"host":"","port":0,"authenticated":false}},)"
       R"("new":{"web":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false}}})"},
      {"stamped", StampData("put", std::chrono::system_clock::time_point(std::chrono::milliseconds(1'766'025'000'123)),
                            R"({"pid":1})"),
       R"({"type":"put","time":"2025-12-18T02:30:00.123Z","pid":1})"},
      {"stamped, empty", StampData("closing", std::chrono::system_clock::time_point(), "{}"),
       R"({"type":"closing","time":"1970-01-01T00:00:00.000Z"})"},
      {"an event", EventText(5, "put", "{}"), "id: 5\nevent: put\ndata: {}\n\n"},
      {"an event without id", EventText(std::nullopt, "resync", "{}"), "event: resync\ndata: {}\n\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.data, c.want) << c.name;
}

// An event as the feed tells it, for the subscribers' tests.
ToldEvent Event(EventId id, std::string type, std::vector<std::string> services = {"Wi-Fi"}) {
  return {id, type, std::move(services), EventText(id, type, "{}")};
}

// The subscribers' queues, told to and taken from on this thread.
TEST(SubscribersTest, FirstEventThenInOrderAndAResyncPastTheBound) {
  Subscribers subscribers(/*most=*/2, /*queue_bytes=*/64);
  std::shared_ptr<Subscription> a = subscribers.Add({}, nullptr);
  subscribers.Publish(Event(1, "put"));  // before its first event: not its
  EXPECT_TRUE(subscribers.AnyWaiting());
  subscribers.Prime("F", "R");
  EXPECT_FALSE(subscribers.AnyWaiting());
  subscribers.Publish(Event(2, "put"));
  std::string text;
  EXPECT_FALSE(a->Take(text));
  EXPECT_EQ(text, RetryText() + "F" + "id: 2\nevent: put\ndata: {}\n\n");

  // Past the bound, what was queued gives way to a resync without an id,
  // and the stream ends.
  for (EventId id = 3; id < 11; ++id) subscribers.Publish(Event(id, "put"));
  text.clear();
  EXPECT_TRUE(a->Take(text));
  EXPECT_TRUE(text.starts_with("event: resync\ndata: {\"type\":\"resync\",")) << text;
  EXPECT_EQ(text.find("id:"), std::string::npos) << text;
}

TEST(SubscribersTest, FiltersResumesAndResets) {
  Subscribers subscribers(/*most=*/8, /*queue_bytes=*/1 << 10);
  std::shared_ptr<Subscription> puts = subscribers.Add({{"put"}, {}}, nullptr);
  std::shared_ptr<Subscription> dock = subscribers.Add({{}, {"Dock"}}, nullptr);
  std::shared_ptr<Subscription> reset = subscribers.Add({}, nullptr, /*reset=*/true);
  const ToldEvent missed[] = {Event(1, "changed"), Event(2, "put", {"Dock"})};
  const std::vector<const ToldEvent*> resumed = {&missed[0], &missed[1]};
  std::shared_ptr<Subscription> resumer = subscribers.Add({{"put"}, {}}, nullptr, false, &resumed);
  subscribers.Prime("F", "R");
  for (const ToldEvent& e : {Event(3, "changed"), Event(4, "put", {"Dock"}), Event(5, "read_failed", {}),
                             Event(6, "hold_ended", {"Wi-Fi", "Dock"}), Event(7, "closing", {})})
    subscribers.Publish(e);
  const auto ids = [](Subscription& s) {
    std::string text, out;
    s.Take(text);
    for (std::size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1))
      out += text.substr(at + 4, text.find('\n', at) - at - 4) + " ";
    return std::pair{text.substr(RetryText().size(), 1), out};
  };
  EXPECT_EQ(ids(*puts), (std::pair<std::string, std::string>{"F", "4 7 "}));
  EXPECT_EQ(ids(*dock), (std::pair<std::string, std::string>{"F", "4 5 6 7 "}));
  EXPECT_EQ(ids(*reset), (std::pair<std::string, std::string>{"R", "3 4 5 6 7 "}));
  EXPECT_EQ(ids(*resumer), (std::pair<std::string, std::string>{"i", "2 4 7 "}));
}

TEST(EventHistoryTest, KeepsWhatFitsAndResumesOnlyWithinIt) {
  EventHistory history(/*most_bytes=*/3 * Event(100, "put").text.size());
  const auto at = [](long long micros) { return EventHistory::Clock::time_point(std::chrono::microseconds(micros)); };
  // Ids are the time in microseconds, and grow when the clock does not.
  EXPECT_EQ(history.NextId(at(100)), 100u);
  EXPECT_EQ(history.NextId(at(100)), 101u);
  EXPECT_EQ(history.NextId(at(50)), 102u);
  history.Keep(Event(102, "put"));  // before Begin: nothing is kept
  EXPECT_FALSE(history.After(101));
  history.Begin();  // a reading told at 102
  for (long long t = 200; t < 205; ++t) {
    const EventId id = history.NextId(at(t));
    history.Keep(Event(id, "put"));
  }
  // Three fit: 202, 203 and 204; resuming after 201 still misses none.
  const auto ids = [&](EventId after) {
    std::vector<EventId> out;
    const std::optional<std::vector<const ToldEvent*>> kept = history.After(after);
    if (kept)
      for (const ToldEvent* e : *kept) out.push_back(e->id);
    return out;
  };
  EXPECT_EQ(ids(201), (std::vector<EventId>{202, 203, 204}));
  EXPECT_EQ(ids(203), (std::vector<EventId>{204}));
  EXPECT_EQ(ids(204), (std::vector<EventId>{}));
  EXPECT_FALSE(history.After(200)) << "201 is no longer kept";
  EXPECT_FALSE(history.After(205)) << "not given yet: another run's";
  EXPECT_FALSE(history.After(0));
}

TEST(SubscribersTest, TheCapCountsOnlyThoseAliveAndEndAllEndsEachStream) {
  int gone = 0;
  Subscribers subscribers(/*most=*/2, /*queue_bytes=*/64);
  ASSERT_TRUE(subscribers.HasRoom());
  std::shared_ptr<Subscription> a = subscribers.Add({}, [&] { ++gone; });
  std::shared_ptr<Subscription> b = subscribers.Add({}, [&] { ++gone; });
  Status full = subscribers.HasRoom();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "events: too many subscribers (at most 2)");
  a.reset();
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(subscribers.Count(), 1u);
  EXPECT_TRUE(subscribers.HasRoom());

  std::vector<std::shared_ptr<Subscription>> ending = subscribers.TakeAll();
  EXPECT_EQ(subscribers.Count(), 0u);
  Subscribers::EndAll(ending, "last");
  std::string text;
  EXPECT_TRUE(b->Take(text));
  EXPECT_EQ(text, "") << "the last text goes only to a stream that has begun";
}

}  // namespace
}  // namespace corvane
