// The writing of a streamed reply's text (an event stream) once its head is
// out: the text as it comes, the stream's keep-alive text in quiet spells,
// and the connection's end with the stream's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"

namespace corvane {

// The most one write of a stream's text holds.
inline constexpr std::size_t kStreamPiece = 16 << 10;

// Writes one stream to one connection, on the connection's loop; every
// member is called there. A write the client does not take within the
// connection's time limit closes the connection (the outlet's affair), so
// that a client that stops reading holds no more than what was taken from
// the stream and the stream's bounded queue. Text goes out in pieces of at
// most kStreamPiece bytes, each a write of its own: a client that is slow
// but reads keeps its connection, falls behind in the stream's queue, and
// gets what the stream says then (a resync) before the end.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  // What the writer needs of the connection it writes to.
  class Outlet {
   public:
    virtual ~Outlet() = default;
    // Writes `bytes`, which stay as they are until it is done, then calls
    // `then`; never calls it when the connection closes first.
    virtual void WriteStream(std::string_view bytes, std::function<void()> then) = 0;
    virtual bool IsOpen() const = 0;
    // The stream has ended: ends the connection.
    virtual void EndStream() = 0;
  };

  // The connection is held weakly: the writer keeps no connection open.
  StreamWriter(boost::asio::io_context& io, std::shared_ptr<ReplyStream> stream, std::weak_ptr<Outlet> outlet);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Writes what the stream has, and from then on what comes.
  void Start();
  // Lets go of the stream (which calls back no more) and of the keep-alive
  // timer. Safe to call more than once.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  void Write();
  void ArmKeepAlive();
  // The connection, while it is open and the stream goes on; null otherwise.
  std::shared_ptr<Outlet> LiveOutlet() const;

  boost::asio::io_context& io_;
  std::shared_ptr<ReplyStream> stream_;
  std::weak_ptr<Outlet> outlet_;
  boost::asio::steady_timer keep_alive_timer_;
  std::string out_;       // the text being written
  std::size_t written_ = 0;  // how much of out_ is out
  bool ended_ = false;       // out_ is the stream's last text
  bool writing_ = false;  // a write is out
  Clock::time_point last_write_;
};

}  // namespace corvane
