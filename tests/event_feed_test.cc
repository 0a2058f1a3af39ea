// The event feed without a server: subscribers of a feed over the simulator
// in process, taking their text as a connection would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/fields.h"
#include "events/event_feed.h"
#include "support/sim_runner.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A subscriber that takes its text whenever it is told there is some.
class Follower {
 public:
  explicit Follower(std::shared_ptr<Subscription> subscription) : subscription_(std::move(subscription)) {
    subscription_->OnReady([this] {
      std::lock_guard lock(mu_);
      ready_ = true;
      cv_.notify_all();
    });
    Take();
  }
  ~Follower() { subscription_->OnReady(nullptr); }

  // Waits until what it has taken holds `needle`, or its stream has ended.
  bool WaitFor(const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      if (text_.find(needle) != std::string::npos) return true;
      if (ended_) return false;
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, end, [&] { return ready_; })) return false;
      ready_ = false;
      lock.unlock();
      Take();
    }
  }

  const std::string& text() const { return text_; }
  bool ended() const { return ended_; }
  Subscription& subscription() { return *subscription_; }

 private:
  void Take() { ended_ = subscription_->Take(text_) || ended_; }

  std::shared_ptr<Subscription> subscription_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::string text_;
  bool ended_ = false;
};

class EventFeedTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "event_feed_test." + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (feed_) feed_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // A feed over the simulator, its queues `queue_bytes` long, at most
  // `most` subscribers, reading when a subscriber comes and when the file
  // has been quiet for `settle` after a change, never on a timer.
  void Open(std::size_t queue_bytes = 256 << 10, std::size_t most = 256,
            std::chrono::milliseconds settle = 100ms) {
    EventFeedOptions options;
    options.watch.settle = settle;
    options.watch.settle_limit = settle * 5;
    options.engine = Engine{tool_, [] { return Result<InterfaceSnapshot>(InterfaceSnapshot{{"en0", true, true, 1}}); }};
    options.watch.path = dir_ + "/preferences.plist";
    options.watch.check_every = 0ms;
    options.queue_bytes = queue_bytes;
    options.max_subscribers = most;
    feed_ = EventFeed::Create(std::move(options));
  }

  std::unique_ptr<Follower> Follow() {
    Result<std::shared_ptr<Subscription>> s = feed_->Subscribe();
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::make_unique<Follower>(std::move(*s)) : nullptr;
  }

  // A guard's put of Wi-Fi's web proxy at `port`, as the ledger tells it.
  void Put(int port) {
    LedgerEvent put{LedgerEvent::Kind::kPut, 42, {}, {Bit(Field::kWeb)}, {}, {}};
    ServiceSettings wifi;
    wifi.Name = put.other.Name = "Wi-Fi";
    wifi.Web = {true, "10.0.0.1", port, false};
    put.values.push_back(wifi);
    feed_->Notice(put);
  }

  std::shared_ptr<support::SimRunner> tool_ = std::make_shared<support::SimRunner>();
  std::string dir_;
  std::shared_ptr<EventFeed> feed_;
};

TEST_F(EventFeedTest, EachSubscriberGetsTheSettingsFirstThenEveryEventInOrder) {
  Open();
  std::unique_ptr<Follower> a = Follow();
  ASSERT_TRUE(a->WaitFor("\n\n"));
  ASSERT_TRUE(a->WaitFor("event: settings\n"));
  EXPECT_TRUE(a->text().starts_with("retry: 2000\n\nid: ")) << a->text();
  EXPECT_NE(a->text().find(R"("type":"settings","time":")"), std::string::npos) << a->text();
  EXPECT_NE(a->text().find(R"("services":[{"name":"Wi-Fi",)"), std::string::npos) << a->text();
  Put(1);
  ASSERT_TRUE(a->WaitFor("event: put\n"));
  // The put-back is told as the helper's change before the put, which names it.
  const std::size_t changed = a->text().find("event: changed\n");
  const std::size_t put = a->text().find("event: put\n");
  ASSERT_NE(changed, std::string::npos) << a->text();
  EXPECT_LT(changed, put) << a->text();
  const std::string changed_id = a->text().substr(changed - 17, 16);
  EXPECT_NE(a->text().find(R"("pid":42,"put_back":)" + changed_id + "}"), std::string::npos) << a->text();
  // A put told before a newcomer's first reading is not the newcomer's.
  std::unique_ptr<Follower> b = Follow();
  ASSERT_TRUE(b->WaitFor("event: settings\n"));
  Put(2);
  ASSERT_TRUE(b->WaitFor("\"port\":2,"));
  EXPECT_EQ(b->text().find("\"port\":1,"), std::string::npos) << b->text();
  EXPECT_TRUE(b->text().starts_with("retry: 2000\n\nid: ")) << b->text();
}

// A subscriber that stops taking its text gets a resync in place of what it
// missed, and its stream ends; one that keeps taking gets every event; no
// queue grows past its bound.
TEST_F(EventFeedTest, ASubscriberThatFallsBehindIsResyncedAndEndedWithoutHoldingUpOthers) {
  Open(/*queue_bytes=*/4096);
  std::unique_ptr<Follower> reader = Follow();
  ASSERT_TRUE(reader->WaitFor("event: settings\n"));
  // Its first event is taken; then it takes nothing more.
  std::unique_ptr<Follower> stalled = Follow();
  ASSERT_TRUE(stalled->WaitFor("event: settings\n"));
  for (int port = 1; port <= 200; ++port) {
    Put(port);
    ASSERT_TRUE(reader->WaitFor(",\"port\":" + std::to_string(port) + ","));
  }
  std::string missed;
  EXPECT_TRUE(stalled->subscription().Take(missed));
  EXPECT_TRUE(missed.starts_with("event: resync\ndata: {\"type\":\"resync\",")) << missed;
  EXPECT_TRUE(missed.ends_with(",\"reason\":\"the client fell behind; reconnect with its last event id, or read GET "
                               "/services again\"}\n\n"))
      << missed;
  EXPECT_FALSE(reader->ended());
}

// A subscriber's leaving wakes the watch; a change of the file that it
// was waiting to settle is still read.
TEST_F(EventFeedTest, AChangeThatComesAsASubscriberLeavesIsNotLost) {
  std::ofstream(dir_ + "/preferences.plist") << "1";
  Open(256 << 10, 256, /*settle=*/2s);
  std::unique_ptr<Follower> stays = Follow(), leaves = Follow();
  ASSERT_TRUE(stays->WaitFor("event: settings\n"));
  ASSERT_TRUE(leaves->WaitFor("event: settings\n"));
  tool_->Answer({"-setwebproxy", "Wi-Fi", "other.example", "3128"});
  std::ofstream(dir_ + "/next") << "2";
  std::filesystem::rename(dir_ + "/next", dir_ + "/preferences.plist");
  // The leaving comes while the watch waits for the file to be quiet.
  std::this_thread::sleep_for(300ms);
  leaves.reset();
  EXPECT_TRUE(stays->WaitFor("\"host\":\"other.example\",\"port\":3128")) << stays->text();
}

TEST_F(EventFeedTest, PastTheCapASubscriberIsRefusedAndTheWatchEndsWithTheLast) {
  Open(256 << 10, /*most=*/2);
  std::unique_ptr<Follower> a = Follow(), b = Follow();
  Result<std::shared_ptr<Subscription>> third = feed_->Subscribe();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "events: too many subscribers (at most 2)");
  ASSERT_TRUE(a->WaitFor("event: settings\n"));
  EXPECT_TRUE(feed_->Watching());
  a.reset();
  EXPECT_TRUE(feed_->Subscribe()) << "a place is free again";
  b.reset();
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (feed_->Watching() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(feed_->Watching());
}

}  // namespace
}  // namespace corvane
