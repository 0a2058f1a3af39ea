// What the HTTP layer hands to the route table and its handlers, and what it
// takes back: plain records, so that handlers can be run without a socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/client_code.h"
#include "base/process_identity.h"

namespace corvane {

// What the server reads of a connection's peer, once, right after accept.
struct PeerInfo {
  // Its process: its id as the kernel told it (on Linux the process that
  // connected, on macOS the last one to use the peer's socket;
  // base/platform.h) and its start; none when it cannot be told.
  std::optional<ProcessIdentity> process = std::nullopt;
  // Its user, as the kernel recorded it when it connected; none when it
  // cannot be told.
  std::optional<uid_t> uid = std::nullopt;
  // Its code, taken when the server checks clients (base/client_code.h).
  std::shared_ptr<const ClientCode> code = nullptr;
};

// How much of a request's body the HTTP layer keeps for its handler: the
// first this many bytes; the rest is read and dropped. A handler that looks
// at up to one byte less tells a body that goes on past that from one that
// ends there.
inline constexpr std::size_t kBodyBytesKept = (std::size_t{1} << 20) + 1;

struct HttpRequest {
  std::string_view method;
  std::string_view target;          // as sent: the path and the query, if any
  std::int64_t content_length = 0;  // declared length; 0 without one, -1 when chunked
  // The body, whole: the connection reads all of it before a handler runs
  // (a body cut short or badly framed is answered by the connection
  // itself), and keeps its first kBodyBytesKept bytes.
  std::string_view body = {};
  // The peer, as read once right after accept.
  PeerInfo peer = {};
  std::string_view last_event_id = {};  // the Last-Event-ID header, when given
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

// How a request is answered, chosen once from its head (method and target)
// before its body is read.
struct ResolvedRoute {
  Handler handler;
  // True when `handler` answers the request without blocking and without
  // looking at a body. Such requests are answered on the I/O thread; all
  // others run on a worker thread of their own, so that a slow handler
  // holds up no other connection.
  bool immediate = false;
};

// What a server serves: for each request, the route that answers it.
struct HttpService {
  std::function<ResolvedRoute(const HttpRequest&)> resolve;
};

}  // namespace corvane
