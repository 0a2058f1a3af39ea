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

// Writes what the stream has; once that is out, looks again.
void StreamWriter::Write() {
  const std::shared_ptr<Outlet> outlet = LiveOutlet();
  if (!outlet || writing_) return;
  out_.clear();
  const bool ended = stream_->Take(out_);
  if (out_.empty()) {
    if (ended) outlet->EndStream();
    return;
  }
  writing_ = true;
  last_write_ = Clock::now();
  outlet->WriteStream(out_, [self = shared_from_this(), ended] {
    self->writing_ = false;
    if (self->out_.capacity() > kQuietBufferCapacity) std::string().swap(self->out_);  // a burst's memory goes back
    if (ended) {
      if (const std::shared_ptr<Outlet> outlet = self->outlet_.lock()) outlet->EndStream();
      return;
    }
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
    if (!self->writing_ && Clock::now() >= self->last_write_ + self->stream_->KeepAliveEvery()) {
      self->out_.assign(self->stream_->KeepAlive());
      self->writing_ = true;
      self->last_write_ = Clock::now();
      outlet->WriteStream(self->out_, [self] {
        self->writing_ = false;
        self->Write();
      });
    }
    self->ArmKeepAlive();
  });
}

}  // namespace corvane
