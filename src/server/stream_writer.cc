#include "server/stream_writer.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace corvane {
namespace {

namespace asio = boost::asio;

// After a burst, the text buffer keeps no more memory than this.
constexpr std::size_t kQuietBufferCapacity = 4 << 10;

}  // namespace

StreamWriter::StreamWriter(asio::io_context& io, std::shared_ptr<ReplyStream> stream, std::weak_ptr<Outlet> outlet)
    : io_(io), stream_(std::move(stream)), outlet_(std::move(outlet)), keep_alive_timer_(io) {}

void StreamWriter::Start() {
  std::weak_ptr<StreamWriter> weak = weak_from_this();
  asio::io_context& io = io_;
  stream_->OnReady([weak, &io] {
    asio::post(io, [weak] {
      if (std::shared_ptr<StreamWriter> self = weak.lock()) self->Write();
    });
  });
  last_write_ = Clock::now();
  ArmKeepAlive();
  Write();
}

void StreamWriter::Stop() {
  if (stream_) {
    stream_->OnReady(nullptr);
    stream_.reset();
  }
  keep_alive_timer_.cancel();
}

std::shared_ptr<StreamWriter::Outlet> StreamWriter::LiveOutlet() const {
  std::shared_ptr<Outlet> outlet = outlet_.lock();
  if (!outlet || !outlet->IsOpen() || !stream_) return nullptr;
  return outlet;
}

// Writes the next piece of what was taken from the stream; once that is
// all out, takes what the stream has.
void StreamWriter::Write() {
  const std::shared_ptr<Outlet> outlet = LiveOutlet();
  if (!outlet || writing_) return;
  if (written_ == out_.size()) {
    if (ended_) return outlet->EndStream();
    if (out_.capacity() > kQuietBufferCapacity) std::string().swap(out_);  // a burst's memory goes back
    out_.clear();
    written_ = 0;
    ended_ = stream_->Take(out_);
    if (out_.empty()) {
      if (ended_) outlet->EndStream();
      return;
    }
  }
  const std::string_view piece = std::string_view(out_).substr(written_, kStreamPiece);
  writing_ = true;
  last_write_ = Clock::now();
  outlet->WriteStream(piece, [self = shared_from_this(), size = piece.size()] {
    self->writing_ = false;
    self->written_ += size;
    // From the loop, so that a stream that keeps the socket busy does not
    // deepen the stack.
    asio::post(self->io_, [self] { self->Write(); });
  });
}

// Writes the stream's keep-alive text once nothing else has been written
// for its interval.
void StreamWriter::ArmKeepAlive() {
  if (!LiveOutlet()) return;  // a write has failed and closed the connection
  const auto every = stream_->KeepAliveEvery();
  // While a write waits for the client, the next look is a whole interval away.
  keep_alive_timer_.expires_at(writing_ ? Clock::now() + every : last_write_ + every);
  keep_alive_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    const std::shared_ptr<Outlet> outlet = self->LiveOutlet();
    if (!outlet) return;
    if (!self->writing_ && self->written_ == self->out_.size() &&
        Clock::now() >= self->last_write_ + self->stream_->KeepAliveEvery()) {
      self->writing_ = true;
      self->last_write_ = Clock::now();
      // The stream's own text, which outlives the write.
      outlet->WriteStream(self->stream_->KeepAlive(), [self] {
        self->writing_ = false;
        self->Write();
      });
    }
    self->ArmKeepAlive();
  });
}

}  // namespace corvane
