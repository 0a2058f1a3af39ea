// The writer of a streamed reply over an outlet that takes each write when
// the test says: the client is as slow as the test makes it.
#include "server/stream_writer.h"

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane {
namespace {

class QueuedStream : public ReplyStream {
 public:
  void OnReady(std::function<void()> ready) override { ready_ = std::move(ready); }
  bool Take(std::string& out) override {
    out += queued_;
    queued_.clear();
    return ended_;
  }
  std::string_view KeepAlive() const override { return ": keep-alive\n\n"; }
  std::chrono::milliseconds KeepAliveEvery() const override { return std::chrono::hours(1); }

  void Add(std::string_view text, bool end = false) {
    queued_ += text;
    ended_ = end;
    if (ready_) ready_();
  }

 private:
  std::function<void()> ready_;
  std::string queued_;
  bool ended_ = false;
};

// A client that has taken what the test let it.
class SlowClient : public StreamWriter::Outlet {
 public:
  void WriteStream(std::string_view bytes, std::function<void()> then) override {
    pending_.push_back({std::string(bytes), std::move(then)});
  }
  bool IsOpen() const override { return !ended_; }
  void EndStream() override { ended_ = true; }

  // Takes the oldest write in full; false when none is out.
  bool TakeOne() {
    if (pending_.empty()) return false;
    auto [bytes, then] = std::move(pending_.front());
    pending_.pop_front();
    EXPECT_LE(bytes.size(), kStreamPiece);
    EXPECT_TRUE(pending_.empty()) << "more than one write out at once";
    taken_ += bytes;
    then();
    return true;
  }

  const std::string& taken() const { return taken_; }
  bool ended() const { return ended_; }

 private:
  std::deque<std::pair<std::string, std::function<void()>>> pending_;
  std::string taken_;
  bool ended_ = false;
};

TEST(StreamWriterTest, ASlowClientGetsEverythingInPiecesThenTheLastWordsBeforeTheEnd) {
  boost::asio::io_context io;
  auto stream = std::make_shared<QueuedStream>();
  auto client = std::make_shared<SlowClient>();
  auto writer = std::make_shared<StreamWriter>(io, stream, client);

  std::string burst;
  for (int i = 0; burst.size() < 5 * kStreamPiece + 100; ++i) burst += "id: " + std::to_string(i) + "\ndata: {}\n\n";
  stream->Add(burst);
  writer->Start();
  // poll, not run: the keep-alive timer stays armed.
  io.poll();
  // While the client takes the burst a piece at a time, the stream says its
  // last words (a resync) and ends: they come after the burst, then the end.
  ASSERT_TRUE(client->TakeOne());
  stream->Add("event: resync\n\n", true);
  for (;;) {
    io.restart();
    io.poll();
    if (!client->TakeOne()) break;
  }
  io.restart();
  io.poll();
  EXPECT_EQ(client->taken(), burst + "event: resync\n\n");
  EXPECT_TRUE(client->ended());
  writer->Stop();
}

}  // namespace
}  // namespace corvane
