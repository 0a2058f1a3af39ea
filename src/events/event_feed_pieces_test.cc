// The event feed's pieces in process, without a thread or a simulator: which
// changes are the helper's own (on a clock the test moves), the data of each
// event, and the subscribers' queues.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
  put.other = WithWeb("Wi-Fi", "other.example", 3128);
  LedgerEvent conflict = put;
  conflict.kind = LedgerEvent::Kind::kConflict;
  ServiceSettings given = WithWeb("Wi-Fi", "10.0.0.1", 1);
  given.Bypass = {"a"};
  LedgerEvent ended = Told(LedgerEvent::Kind::kHoldEnded, {given}, {Bit(Field::kWeb) | Bit(Field::kBypass)});
  ended.pid = 7;
  ended.left = {{"Dock", Bit(Field::kPac)}};
  ServiceChange changed{ServiceChange::Kind::kChanged, "Wi-Fi", Named("Wi-Fi"),
                        WithWeb("Wi-Fi", "10.0.0.1", 1), {Field::kWeb}};
  Snapshot one{{Named("Wi-Fi")}, {}};

  const struct {
    const char* name;
    std::string data;
    std::string want;
  } kCases[] = {
      {"put", GuardData(put),
       R"({"service":"Wi-Fi","field":"web","value":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},)"
       R"("was":{"enable":true,"host":"other.example","port":3128,"authenticated":false},"pid":42})"},
      {"conflict", GuardData(conflict),
       R"({"service":"Wi-Fi","field":"web","value":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},)"
       R"("pid":42})"},
      {"conflict without values", GuardData(Told(LedgerEvent::Kind::kConflict, {}, {})), R"({"pid":0})"},
      {"hold_ended", HoldEndedData(ended),
       R"({"pid":7,"gave_back":[{"service":"Wi-Fi","fields":["web","bypass"],"settings":)"
       R"({"web":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false},"bypass":["a"]}}],)"
       R"("left":[{"service":"Dock","fields":["pac"]}]})"},
      {"changed", ChangedData(changed, "helper"),
       R"({"change":"changed","service":"Wi-Fi","fields":["web"],)"
       R"("old":{"web":{"enable":false,"host":"","port":0,"authenticated":false}},)"
       R"("new":{"web":{"enable":true,"host":"10.0.0.1","port":1,"authenticated":false}},"by":"helper"})"},
      {"settings", SettingsData(one), ToJson(one, JsonWriter::Style::kCompact)},
      {"resync", ResyncData(), R"({"reason":"the client fell behind; read GET /services again"})"},
      {"error", ErrorData("networksetup: \"x\""), R"({"message":"networksetup: \"x\""})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.data, c.want) << c.name;
}

// The subscribers' queues, told to and taken from on this thread.
TEST(SubscribersTest, FirstEventThenInOrderAndAResyncPastTheBound) {
  Subscribers subscribers(/*most=*/2, /*queue_bytes=*/64);
  std::shared_ptr<Subscription> a = subscribers.Add(nullptr);
  subscribers.Publish("put", "1");  // before its first event: not its
  EXPECT_TRUE(subscribers.AnyWaiting());
  subscribers.Prime("settings", "{}");
  EXPECT_FALSE(subscribers.AnyWaiting());
  subscribers.Publish("put", "2");
  std::string text;
  EXPECT_FALSE(a->Take(text));
  EXPECT_EQ(text, "event: settings\ndata: {}\n\nevent: put\ndata: 2\n\n");

  // Past the bound, what was queued gives way to a resync, and the stream ends.
  for (int i = 0; i < 8; ++i) subscribers.Publish("put", std::to_string(i));
  text.clear();
  EXPECT_TRUE(a->Take(text));
  EXPECT_EQ(text, "event: resync\ndata: " + ResyncData() + "\n\n");
}

TEST(SubscribersTest, TheCapCountsOnlyThoseAliveAndEndAllEndsEachStream) {
  int gone = 0;
  Subscribers subscribers(/*most=*/2, /*queue_bytes=*/64);
  ASSERT_TRUE(subscribers.HasRoom());
  std::shared_ptr<Subscription> a = subscribers.Add([&] { ++gone; });
  std::shared_ptr<Subscription> b = subscribers.Add([&] { ++gone; });
  Status full = subscribers.HasRoom();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "events: too many subscribers (at most 2)");
  a.reset();
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(subscribers.Count(), 1u);
  EXPECT_TRUE(subscribers.HasRoom());

  std::vector<std::shared_ptr<Subscription>> ending = subscribers.TakeAll();
  EXPECT_EQ(subscribers.Count(), 0u);
  Subscribers::EndAll(ending);
  std::string text;
  EXPECT_TRUE(b->Take(text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace corvane
