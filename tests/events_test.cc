// GET /events as a client follows it: the built server on a simulated
// machine, watching the simulator's state file, with other programs (the
// simulator run by hand) and holding clients changing the settings.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "holds_fixture.h"
#include "support/event_stream.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::Child;
using support::EventStreamReader;
using support::StreamEvent;

const std::string kGuardedWeb =
    R"({"server":"10.0.0.1:1","bypass":"a","device":"Wi-Fi","restore_on_exit":true,"guard":true})";

class EventsTest : public support::GuardTest {
 protected:
  // A subscriber, once it has its first event.
  std::unique_ptr<EventStreamReader> Follow() {
    auto reader = std::make_unique<EventStreamReader>(sock_);
    std::optional<StreamEvent> first = reader->Next();
    EXPECT_TRUE(first && first->name == "settings") << server_->ErrSoFar();
    return reader;
  }

  // The next "changed" event of `service` made `by` the helper or another
  // program, parsed.
  json Changed(EventStreamReader& reader, const std::string& service, const std::string& by) {
    const std::string needle = "\"service\":" + json(service).dump() + ",";
    for (;;) {
      std::optional<StreamEvent> event = reader.Until("changed", needle);
      if (!event) {
        ADD_FAILURE() << "no change of " << service << " by " << by << "\n" << server_->ErrSoFar();
        return json();
      }
      json data = json::parse(event->data);
      if (data["by"] == by) return data;
    }
  }
};

TEST_F(EventsTest, FirstEveryServicesSettingsThenEachChangeWithWhoMadeIt) {
  StartGuardingServer();
  EventStreamReader reader(sock_);
  std::optional<StreamEvent> first = reader.Next();
  ASSERT_TRUE(first) << server_->ErrSoFar();
  EXPECT_NE(reader.head().find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reader.head();
  EXPECT_NE(reader.head().find("Content-Type: text/event-stream\r\n"), std::string::npos) << reader.head();
  EXPECT_EQ(first->name, "settings");
  const std::string listed = CurlBody({"http://localhost/services"});
  EXPECT_EQ(first->data + "\n200", listed);

  SetWebByHand("other.example", 3128);
  json other = Changed(reader, "Wi-Fi", "other");
  EXPECT_EQ(other["fields"], json::array({"web"}));
  EXPECT_EQ(other["old"]["web"]["enable"], false);
  EXPECT_EQ(other["new"]["web"], (json{{"enable", true}, {"host", "other.example"}, {"port", 3128}, {"authenticated", false}}));

  ASSERT_EQ(Send("/proxy", R"({"server":"10.0.0.1:1","bypass":"a","device":"Wi-Fi"})"), "204");
  json own = Changed(reader, "Wi-Fi", "helper");
  EXPECT_EQ(own["new"]["web"]["host"], "10.0.0.1");
  EXPECT_EQ(own["new"]["bypass"], json::array({"a"}));

  ASSERT_EQ(machine_.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}).status, 0);
  std::optional<StreamEvent> added = reader.Until("added", R"("service":"Dock")");
  ASSERT_TRUE(added) << server_->ErrSoFar();
  EXPECT_EQ(json::parse(added->data)["settings"]["bypass"], json::array({"*.local", "169.254/16"}));
  ASSERT_EQ(machine_.Sim({"-removenetworkservice", "Dock"}).status, 0);
  EXPECT_TRUE(reader.Until("removed", R"("service":"Dock")")) << server_->ErrSoFar();
}

// A guard's puts and its conflict are told; a hold's end tells what it gave
// back and what it left.
TEST_F(EventsTest, AGuardsPutsItsConflictAndTheHoldsEnd) {
  SetWebByHand("user.example", 8080);
  StartGuardingServer();
  std::unique_ptr<EventStreamReader> reader = Follow();
  std::unique_ptr<Child> holder = Hold(kGuardedWeb);
  // What the other program set may be back before the feed reads it: the
  // put tells it.
  for (int i = 0; i < 3; ++i) {
    SetWebByHand("other.example", 3128 + i);
    std::optional<StreamEvent> put = reader->Until("put", R"("field":"web")");
    ASSERT_TRUE(put) << server_->ErrSoFar();
    EXPECT_EQ(json::parse(put->data),
              (json{{"service", "Wi-Fi"},
                    {"field", "web"},
                    {"value", {{"enable", true}, {"host", "10.0.0.1"}, {"port", 1}, {"authenticated", false}}},
                    {"was", {{"enable", true}, {"host", "other.example"}, {"port", 3128 + i}, {"authenticated", false}}},
                    {"pid", holder->pid()}}));
    // The next change comes once this put has landed, or the put would undo it.
    ASSERT_TRUE(Becomes([&] { return Web(); }, WebOf("10.0.0.1", 1)));
  }
  SetWebByHand("other.example", 4000);
  std::optional<StreamEvent> conflict = reader->Until("conflict", R"("field":"web")");
  ASSERT_TRUE(conflict) << server_->ErrSoFar();
  EXPECT_EQ(json::parse(conflict->data)["value"]["port"], 4000);

  const int pid = holder->pid();
  End(holder);
  std::optional<StreamEvent> ended = reader->Until("hold_ended", fmt::format(R"("pid":{})", pid));
  ASSERT_TRUE(ended) << server_->ErrSoFar();
  const json data = json::parse(ended->data);
  EXPECT_EQ(data["left"], json::parse(R"([{"service":"Wi-Fi","fields":["web"]}])"));
  ASSERT_EQ(data["gave_back"].size(), 1u) << data;
  EXPECT_EQ(data["gave_back"][0]["service"], "Wi-Fi");
  EXPECT_EQ(data["gave_back"][0]["fields"], json::array({"secure_web", "socks", "bypass", "pac", "auto_discovery"}));
  EXPECT_EQ(data["gave_back"][0]["settings"]["socks"]["enable"], false);
}

TEST_F(EventsTest, AStreamEndsWithTheServer) {
  StartGuardingServer();
  std::unique_ptr<EventStreamReader> reader = Follow();
  server_->Kill(SIGTERM);
  EXPECT_TRUE(reader->ClosedWithin(60s));
}

}  // namespace
