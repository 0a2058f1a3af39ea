// What the HTTP layer hands to the route table and its handlers, and what it
// takes back: plain records, so that handlers can be run without a socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// How much of a request's body the HTTP layer keeps for its handler: the
// first this many bytes; the rest is read and dropped. A handler that reads
// up to one byte less tells a body that goes on past that from one that
// ends there.
inline constexpr std::size_t kBodyBytesKept = (std::size_t{1} << 20) + 1;

// The body of a request, read on demand. The connection reads a body whole
// before a handler runs (a body cut short or badly framed is answered by
// the connection itself), so a handler only ever sees a complete one.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `buf`. Returns 0 once the body has ended.
  virtual std::size_t Read(char* buf, std::size_t size) = 0;
};

// Reads what is left of `body` and throws it away.
inline void Drain(BodyReader& body) {
  char scratch[4096];
  while (body.Read(scratch, sizeof scratch) > 0) {
  }
}

struct HttpRequest {
  std::string_view method;
  std::string_view target;          // as sent: the path and the query, if any
  std::int64_t content_length = 0;  // declared length; 0 without one, -1 when chunked
  BodyReader* body = nullptr;       // the unread body; null only when there is none
  // The peer's process as the kernel told it right after accept: on Linux
  // the one that connected, on macOS the last one to use the peer's socket
  // (base/platform.h); -1 when it cannot be told.
  pid_t peer_pid = -1;
};

// A reply body that goes on after its handler has returned (an event
// stream): the connection writes the reply's head, then the stream's text
// as it comes, until the stream ends or the client leaves. Its members are
// called on the connection's loop; the callback given to OnReady may be
// called from any thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // `ready` is called when text arrives and has not been told of since the
  // last Take; null stops the calls (once it returns, no call runs or will).
  virtual void OnReady(std::function<void()> ready) = 0;
  // Appends what has come to `out`; true once the stream has ended.
  virtual bool Take(std::string& out) = 0;
  // What to write when nothing has been written for `KeepAliveEvery()`,
  // so that the client, and anything between, sees the stream alive.
  virtual std::string_view KeepAlive() const = 0;
  virtual std::chrono::milliseconds KeepAliveEvery() const = 0;
};

// The reply a handler builds. The HTTP layer writes it once the handler
// returns, framed for the connection (length, date, keep-alive).
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this stream's text instead, without a length:
  // the connection ends with it.
  std::shared_ptr<ReplyStream> stream;

  // Sets a header, replacing any earlier value of the same name.
  void SetHeader(std::string_view name, std::string_view value) {
    for (auto& header : headers) {
      if (header.first == name) {
        header.second = value;
        return;
      }
    }
    headers.emplace_back(name, value);
  }
};

using Handler = std::function<void(Reply&, const HttpRequest&)>;

// What a server serves: the handler, and which requests it answers at once.
struct HttpService {
  Handler handler;
  // True when `handler` answers the request without blocking and without
  // reading a body. Such requests are answered on the I/O thread; all others
  // run on a worker thread of their own, so that a slow handler holds up no
  // other connection.
  std::function<bool(const HttpRequest&)> immediate;
};

}  // namespace corvane
