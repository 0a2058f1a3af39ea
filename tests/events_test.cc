// GET /events as a client follows it: the built server on a simulated
// machine, watching the simulator's state file, with other programs (the
// simulator run by hand) and holding clients changing the settings. Each
// stream is checked as a client would build on it: ids that grow, every
// change before what follows from it, no value that no earlier event
// showed, and the settings rebuilt from the events equal to GET /services.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "holds_fixture.h"
#include "support/event_follower.h"
#include "support/event_stream.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Child;
using support::EventStreamReader;
using support::StreamEvent;

// A client following one stream (support::EventFollower); each fault it
// finds is a test failure.
class Follower {
 public:
  explicit Follower(EventStreamReader& reader) : reader_(reader) {}

  // The next event, taken in and checked; none when the stream ends.
  std::optional<StreamEvent> Next(std::chrono::milliseconds limit = 60s) {
    std::optional<StreamEvent> event = reader_.Next(limit);
    if (!event) return event;
    const std::size_t faults = knows_.faults().size();
    knows_.TakeIn(*event);
    for (std::size_t i = faults; i < knows_.faults().size(); ++i) ADD_FAILURE() << knows_.faults()[i];
    return event;
  }
  // Events until one of `type` whose data holds `needle`.
  std::optional<StreamEvent> Until(const std::string& type, const std::string& needle = "") {
    while (std::optional<StreamEvent> event = Next())
      if (event->name == type && event->data.find(needle) != std::string::npos) return event;
    return std::nullopt;
  }

  const std::map<std::string, json>& told() const { return knows_.told(); }
  const std::string& last_id() const { return knows_.last_id(); }
  const json& Listing() const { return knows_.Listing(); }

 private:
  EventStreamReader& reader_;
  support::EventFollower knows_;
};

class EventsTest : public support::GuardTest {
 protected:
  // GET /services, every service's settings by name.
  json Services() { return support::EventFollower::ListingOf(CurlBody({"http://localhost/services"})); }

  // Waits until what `follower` rebuilt equals GET /services (the feed
  // tells a change once the file settles and it has read the services).
  void ExpectRebuilt(Follower& follower) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (follower.Listing() != Services() && std::chrono::steady_clock::now() < end) follower.Next(200ms);
    EXPECT_EQ(follower.Listing(), Services()) << server_->ErrSoFar();
  }
};

TEST_F(EventsTest, FirstEveryServicesSettingsThenEachChangeWithWhoMadeIt) {
  StartGuardingServer();
  EventStreamReader reader(sock_);
  Follower follower(reader);
  std::optional<StreamEvent> first = follower.Next();
  ASSERT_TRUE(first) << server_->ErrSoFar();
  EXPECT_NE(reader.head().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reader.head();
  EXPECT_NE(reader.head().find("Content-Type: text/event-stream\r\n"), std::string::npos) << reader.head();
  EXPECT_EQ(reader.retry(), "2000");
  EXPECT_EQ(first->name, "settings");
  EXPECT_FALSE(first->id.empty());
  EXPECT_EQ(follower.Listing(), Services());

  SetWebByHand("other.example", 3128);
  std::optional<StreamEvent> other = follower.Until("changed", R"("by":"other")");
  ASSERT_TRUE(other) << server_->ErrSoFar();
  json data = json::parse(other->data);
  EXPECT_EQ(data["fields"], json::array({"web"}));
  EXPECT_EQ(data["new"]["web"], (json{{"enable", true}, {"host", "other.example"}, {"port", 3128}, {"authenticated", false}}));

  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.1:1","bypass":"a","device":"Wi-Fi"})"), "204");
  std::optional<StreamEvent> own = follower.Until("changed", R"("by":"helper")");
  ASSERT_TRUE(own) << server_->ErrSoFar();
  EXPECT_EQ(json::parse(own->data)["new"]["web"]["host"], "10.0.0.1");

  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  ASSERT_TRUE(follower.Until("added", R"("service":"Dock")")) << server_->ErrSoFar();
  ASSERT_EQ(machine_.Sim({"-removenetworkservice", "Dock"}).status, 0);
  ASSERT_TRUE(follower.Until("removed", R"("service":"Dock")")) << server_->ErrSoFar();
  ExpectRebuilt(follower);
}

// A guard's puts and its conflict come after the changes they follow from,
// naming them; a hold's end comes after what it gave back.
TEST_F(EventsTest, AGuardsPutsItsConflictAndTheHoldsEndFollowTheirChanges) {
  SetWebByHand("user.example", 8080);
  StartGuardingServer();
  EventStreamReader reader(sock_);
  Follower follower(reader);
  ASSERT_TRUE(follower.Until("settings"));
  std::unique_ptr<Child> holder = Hold(kGuardedWeb);
  for (int i = 0; i < 3; ++i) {
    SetWebByHand("other.example", 3128 + i);
    std::optional<StreamEvent> put = follower.Until("put", R"("field":"web")");
    ASSERT_TRUE(put) << server_->ErrSoFar();
    const json data = json::parse(put->data);
    EXPECT_EQ(data["was"]["port"], 3128 + i);
    EXPECT_EQ(data["value"]["host"], "10.0.0.1");
    EXPECT_EQ(data["pid"], holder->pid());
    // The next change comes once this put has landed, or the put would undo it.
    ASSERT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1)));
  }
  SetWebByHand("other.example", 4000);
  std::optional<StreamEvent> conflict = follower.Until("conflict", R"("field":"web")");
  ASSERT_TRUE(conflict) << server_->ErrSoFar();
  EXPECT_EQ(json::parse(conflict->data)["value"]["port"], 4000);

  const int pid = holder->pid();
  End(holder);
  std::optional<StreamEvent> ended = follower.Until("hold_ended", fmt::format(R"("pid":{})", pid));
  ASSERT_TRUE(ended) << server_->ErrSoFar();
  const json data = json::parse(ended->data);
  EXPECT_EQ(data["left"], json::parse(R"([{"service":"Wi-Fi","fields":["web"]}])"));
  ASSERT_EQ(data["gave_back"].size(), 1u) << data;
  EXPECT_EQ(data["gave_back"][0]["fields"], json::array({"secure_web", "socks", "bypass", "pac", "auto_discovery"}));
  EXPECT_FALSE(data["put_back"].empty()) << data;
  ExpectRebuilt(follower);
}

// A client that lost its connection names the last event it had and gets
// exactly the events it missed; one whose event is not kept (another run's,
// or garbled) gets the settings again, marked as a reset.
TEST_F(EventsTest, AReconnectedClientResumesFromItsLastEvent) {
  StartGuardingServer();
  EventStreamReader watcher(sock_);  // follows throughout
  Follower whole(watcher);
  ASSERT_TRUE(whole.Until("settings"));
  std::string last_id;
  {
    EventStreamReader cut(sock_);
    Follower before(cut);
    ASSERT_TRUE(before.Until("settings"));
    SetWebByHand("one.example", 1);
    ASSERT_TRUE(before.Until("changed", "one.example"));
    last_id = before.last_id();
  }
  SetWebByHand("two.example", 2);
  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.3:3","device":"Wi-Fi"})"), "204");
  ASSERT_TRUE(whole.Until("changed", "10.0.0.3"));
  std::vector<std::string> missed;
  for (const auto& [id, data] : whole.told())
    if (std::stoull(id) > std::stoull(last_id)) missed.push_back(id);

  // The header, or the query for clients that cannot set one.
  for (const auto& [target, header] : {std::pair{std::string("/events"), last_id},
                                       std::pair{"/events?last_event_id=" + last_id, std::string()}}) {
    SCOPED_TRACE(target);
    EventStreamReader resumed(sock_, target, header);
    std::vector<std::string> got;
    while (got.size() < missed.size()) {
      std::optional<StreamEvent> event = resumed.Next();
      ASSERT_TRUE(event) << server_->ErrSoFar();
      ASSERT_NE(event->name, "settings") << "resumed with a reading rather than what it missed";
      got.push_back(event->id);
    }
    EXPECT_EQ(got, missed);
    EXPECT_EQ(resumed.retry(), "2000");
  }

  for (const std::string& unknown : {std::string("1"), std::string("garbled")}) {
    EventStreamReader reset(sock_, "/events", unknown);
    std::optional<StreamEvent> first = reset.Next();
    ASSERT_TRUE(first) << server_->ErrSoFar();
    EXPECT_EQ(first->name, "settings");
    EXPECT_EQ(json::parse(first->data)["reset"], true) << first->data;
  }
}

TEST_F(EventsTest, FiltersHeadAndBadQueries) {
  StartGuardingServer();
  EventStreamReader dock_only(sock_, "/events?service=Dock&type=added,removed&type=changed");
  ASSERT_TRUE(dock_only.Next()) << server_->ErrSoFar();  // its settings, whatever the filter
  SetWebByHand("other.example", 1);
  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  std::optional<StreamEvent> event = dock_only.Next();
  ASSERT_TRUE(event) << server_->ErrSoFar();
  EXPECT_EQ(event->name, "added") << event->data;

  const std::string head = CurlBody({"-sS", "-I", "http://localhost/events"});
  EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;

  const struct {
    const char* target;
    const char* message;
  } kBad[] = {
      {"/events?type=error", R"(events: no such event type: \"error\")"},
      {"/events?type=", R"(events: no such event type: \"\")"},
      {"/events?service=", R"(events: not a service name: \"\")"},
      {"/events?service=a%0Ab", R"(events: not a service name: \"a\\nb\")"},
      {"/events?last_event_id=x", R"(events: not an event id: \"x\")"},
      {"/events?since=1", R"(events: unknown parameter: \"since\")"},
  };
  for (const auto& bad : kBad) {
    EXPECT_EQ(CurlBody({"-sS", std::string("http://localhost") + bad.target}),
              std::string(R"({"status":"error","message":")") + bad.message + "\"}\n400")
        << bad.target;
  }
}

TEST_F(EventsTest, AStreamEndsWithTheServerSayingWhy) {
  StartGuardingServer();
  EventStreamReader reader(sock_);
  ASSERT_TRUE(reader.Next());
  server_->Kill(SIGTERM);
  std::optional<StreamEvent> last = reader.Next();
  ASSERT_TRUE(last) << server_->ErrSoFar();
  EXPECT_EQ(last->name, "closing");
  EXPECT_TRUE(reader.ClosedWithin(60s));
}

}  // namespace
