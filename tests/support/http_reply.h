// Reading the server's HTTP replies as a client sees them, for the tests and
// benchmarks: the one reply parser they share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

struct HttpReply {
  std::string status_line;   // "HTTP/1.1 200 OK"
  std::string version;       // "HTTP/1.1"
  int status = 0;            // 200
  std::string headers;       // the header lines as sent, each ended by CRLF
  std::string content_type;  // the Content-Type value
  bool close = false;        // "Connection: close"
  std::string body;
};

inline constexpr std::size_t kMalformed = std::string_view::npos;

// The length of the first complete reply at the start of `data`; 0 when
// more is needed; kMalformed when it cannot be a reply of this server, which
// frames every body with Content-Length and never chunks. Cheap enough for
// the load clients' every reply.
std::size_t ReplyLength(std::string_view data);

// The same, filling `reply` when the reply is complete.
std::size_t ParseReply(std::string_view data, HttpReply* reply);

// The first reply in everything a connection gave, whole or cut short (as a
// test reads until the server closes): the body is what came of it, up to
// its Content-Length. Text with no complete head comes back as the status
// line.
HttpReply FirstReply(std::string_view raw);

}  // namespace support
