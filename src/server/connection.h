// The connections of one event loop, each served from the loop's thread
// from its first byte to its last.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "server/http.h"

namespace corvane {

// Serves the connections handed to it, all on the thread that runs `io`,
// which is the only thread that calls its members. For each request the
// loop reads the head and the body (whatever their framing, server/framing.h)
// and writes the reply; the service resolves each request's route once,
// from its head. An immediate request is answered right there, any other
// one has its handler run on a worker thread (StartWorker), which gets the
// request with its whole body and posts the reply back to the loop. No
// worker ever reads or writes a socket. A streamed reply's text is written
// by a StreamWriter (server/stream_writer.h).
//
// Malformed requests get 400, oversized heads and trailers 431, an
// "Expect: 100-continue" its interim answer before the body is read, and a
// request whose head has not arrived whole within `time_limit` of its
// first byte, or whose body stalls for `time_limit`, 408; each of these
// closes the connection. A connection waiting for its next request has no
// time limit: it stays open as long as the client keeps it, unless
// CloseIdle makes room.
class ConnectionSet {
 public:
  ConnectionSet(boost::asio::io_context& io, std::shared_ptr<const HttpService> service,
                std::chrono::milliseconds time_limit);
  // Closes every connection still open.
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Serves the connection on descriptor `fd` until the client closes it,
  // asks to close it, or sends something that is not HTTP/1.x. `peer`
  // is its peer's process as read at accept (none when it cannot be told),
  // which every request on it carries.
  void Serve(int fd, PeerInfo peer);

  // Closes, without a word, the `n` connections that have waited longest
  // for a request (those that never sent one included); returns how many
  // it closed. A connection in the middle of a request is never closed so.
  std::size_t CloseIdle(std::size_t n);

  // Closes every connection at once, and each one handed over later. A
  // request whose handler is running on a worker finishes there, and its
  // reply goes nowhere.
  void CloseAll();

  // Connections open now.
  std::size_t size() const;

  struct State;  // shared with the connections; defined with them

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane
