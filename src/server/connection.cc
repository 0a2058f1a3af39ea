#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// GCC 12 misreads boost::optional inside Beast's parser as maybe
// uninitialized once inlined (with sanitizers on); the warning is about
// library code, so it is silenced for the library's headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include "base/platform.h"
#include "server/log.h"
#include "server/worker.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
using Parser = http::request_parser<http::buffer_body>;

// The request line and header fields together may not exceed this. It also
// keeps every field below the 65,534 bytes past which Beast's header
// container throws.
constexpr std::uint32_t kHeaderLimit = 64 << 10;
// How much one read of a request's header takes at most.
constexpr std::size_t kReadSize = 64 << 10;
// An idle connection keeps a read buffer no larger than this.
constexpr std::size_t kIdleBufferCapacity = 4 << 10;

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// A fault in what the client sent, as opposed to its leaving early.
bool IsParseError(const beast::error_code& ec) {
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec.category() == http::make_error_code(http::error::bad_method).category();
}

// HTTP's own blanks, the only ones allowed around a list element.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A token character: what a transfer coding's name is made of.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What to answer a request's Transfer-Encoding with: nothing when it has
// none or exactly "chunked", the one coding we decode; 400 when chunked is
// not the last coding or comes twice, so that the body's end cannot be
// found; 501 for another coding before chunked, which we do not decode.
// Either refusal closes the connection before any handler runs, so that no
// bytes of the body are taken for a request.
//
// The codings are read as the parser reads them, with only space and tab
// as blanks: a coding with any other byte in it (a no-break space, say,
// which a Unicode-aware trim would drop) is no coding we know, and is
// refused. Whatever the reading, the request is served only when the
// parser frames the body the same way: chunked exactly when we see
// chunked, so that no body can pass as none.
std::optional<http::status> CheckTransferEncoding(const Parser& parser) {
  const auto& header = parser.get();
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return parser.chunked() ? std::optional(http::status::bad_request) : std::nullopt;
  std::vector<std::string_view> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view rest = ToStd(field->value());
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view coding = TrimBlanks(rest.substr(0, comma));
      if (!std::all_of(coding.begin(), coding.end(), IsTokenChar)) return http::status::bad_request;
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const auto chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.size() == 1 && chunked(codings[0]))
    return parser.chunked() ? std::nullopt : std::optional(http::status::bad_request);
  if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return http::status::bad_request;
  return http::status::not_implemented;
}

// What a chunked body's framing may hold at most beyond its data: the bytes
// the parser waits on before it can go on, which are one chunk's size line
// with its extensions, or the last chunk's line with the trailer section.
// The parser keeps such bytes whole in the read buffer, and puts trailer
// fields into the request's header, where one of 64 KiB or more would make
// Beast throw: the bound keeps the connection's memory small and every
// field far below that. We read no extension and no trailer field.
constexpr std::size_t kChunkFramingLimit = 8 << 10;

// The request body, read on demand through the parser straight into the
// caller's buffer, with blocking reads: only a worker thread reads bodies.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expect_continue) {}

  std::size_t Read(char* buf, std::size_t size) override {
    if (size == 0) return 0;
    while (!failed() && !parser_.is_done()) {
      if (continue_pending_) {
        // The client holds the body back until it is asked for it.
        continue_pending_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) {
          left_ = true;
          break;
        }
      }
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = size;
      bool waiting = buffer_.size() == 0;
      if (!waiting) {
        // Fed at most the limit at a time, the parser cannot take framing
        // longer than that: given all of it and taking nothing, it waits
        // on framing that is too long.
        const std::size_t fed = std::min(buffer_.size(), kChunkFramingLimit);
        beast::error_code ec;
        const std::size_t used = parser_.put(asio::buffer(buffer_.data().data(), fed), ec);
        if (ec == http::error::need_more && used == 0 && fed == kChunkFramingLimit) {
          refusal_ = FramingRefusal();
          break;
        }
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          waiting = used == 0;
        } else if (ec && ec != http::error::need_buffer) {
          refusal_ = http::status::bad_request;
        }
      }
      if (const std::size_t got = size - body.size; got > 0) return got;
      if (failed() || !waiting) continue;
      beast::error_code ec;
      buffer_.commit(socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), ec));
      if (ec) left_ = true;
    }
    return 0;
  }

  bool complete() const override { return !failed() && parser_.is_done(); }
  // What to answer in place of the handler's reply when reading stopped at
  // a fault in the body's framing (a bad chunk size, an oversized trailer)
  // rather than at the client's leaving; none otherwise.
  std::optional<http::status> refusal() const { return refusal_; }
  // Whether the client still waits for "100 Continue" before it sends.
  bool continue_pending() const { return continue_pending_; }

 private:
  bool failed() const { return left_ || refusal_.has_value(); }

  // The framing the parser waits on is too long: a chunk's size line
  // (extensions and all) that has not ended is a malformed chunk; the last
  // chunk's line followed by trailer fields is a header too large.
  http::status FramingRefusal() const {
    const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    return pending.find("\r\n") == std::string_view::npos ? http::status::bad_request
                                                           : http::status::request_header_fields_too_large;
  }

  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_pending_;
  bool left_ = false;
  std::optional<http::status> refusal_;
};

// The Date header's value, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return text;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A target we can route: origin form (/path?query), absolute form
// (scheme://host/path) or "*", with well-formed percent escapes.
bool IsRoutableTarget(std::string_view target) {
  if (target != "*" && !target.starts_with('/') && target.find("://") == std::string_view::npos) return false;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') continue;
    if (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The bytes of `reply` framed for the connection, into `out` (whose memory
// is reused from reply to reply). A reply to HEAD carries the length of its
// body but not the body; a 204 carries neither.
void Frame(const Reply& reply, bool head, unsigned request_version, bool keep_alive, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ")
      .append(std::to_string(reply.status))
      .append(" ")
      .append(ToStd(http::obsolete_reason(static_cast<http::status>(reply.status))))
      .append("\r\n");
  auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : reply.headers) add(name, value);
  add("Date", HttpDate());
  if (!keep_alive) {
    add("Connection", "close");
  } else if (request_version == 10) {
    add("Connection", "keep-alive");  // an HTTP/1.0 client keeps it only when told so
  }
  if (reply.status != 204) add("Content-Length", std::to_string(reply.body.size()));
  out += "\r\n";
  if (!head) out += reply.body;
}

// A short plain-text answer of our own, after which the connection closes.
Reply Refusal(http::status status) {
  Reply reply;
  reply.status = static_cast<int>(status);
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = fmt::format("{} {}", reply.status, ToStd(http::obsolete_reason(status)));
  return reply;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, std::shared_ptr<const HttpService> service,
             std::function<void(int)> closing)
      : closing_(std::move(closing)), service_(std::move(service)), io_(io), socket_(io) {}
  ~Connection() { Close(); }

  void Start(int fd) {
    beast::error_code ec;
    socket_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      closing_(fd);
      ::close(fd);
      return;
    }
    ReadHeader(false);
  }

 private:
  // Starts on the next request; `after_reply` when a reply has just gone out
  // on this connection.
  void ReadHeader(bool after_reply) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Any size: the body is read in bounded chunks. (Boost 1.74 compares the
    // length against an empty limit as if it were exceeded, so no boost::none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) {
      // A pipelined request is already here. It is parsed from the loop rather
      // than from here, so that a long pipeline does not deepen the stack.
      return asio::post(io_, [self = shared_from_this()] { self->ParseHeader(); });
    }
    if (!after_reply) return ReadMore();
    // A client sends its next request once it has our reply, so a read made
    // right now would nearly always come back empty: a system call wasted on
    // every request. The loop first serves the connections that are ready.
    asio::post(io_, [self = shared_from_this()] { self->ReadIfSent(); });
  }

  // One read that does not wait. A request that is there is answered at
  // once: on a Unix socket, reading it also wakes a client blocked on the
  // reply, and a reply sent straight after finds that client still awake
  // instead of waking it a second time. If nothing has come yet, the loop
  // waits for it.
  void ReadIfSent() {
    const auto space = buffer_.prepare(beast::read_size(buffer_, kReadSize));
    const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return ParseHeader();
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadMore();
    Close();  // the client left, or the server shut the connection down
  }

  // Reads what the client sent next, then parses it.
  void ReadMore() {
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (!ec) return self->ParseHeader();
                              // The client left (a header cut short is its leaving, not a
                              // fault), or the server shut the connection down.
                              self->Close();
                            });
  }

  // Feeds the buffered bytes to the parser; reads more until the header is
  // whole. The parser stops at the header's end and leaves the body
  // unparsed in the buffer.
  void ParseHeader() {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == http::error::need_more) return ReadMore();
    if (ec) return AnswerReadError(ec);
    if (!parser_->is_header_done()) return ReadMore();
    OnHeader();
  }

  void OnHeader() {
    const auto& header = parser_->get();
    if (!IsRoutableTarget(ToStd(header.target()))) return Send(Refusal(http::status::bad_request), false);
    if (const auto refusal = CheckTransferEncoding(*parser_)) return Send(Refusal(*refusal), false);
    expect_continue_ = false;
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
      if (header.version() < 11 || !beast::iequals(expect, "100-continue"))
        return Send(Refusal(http::status::expectation_failed), false);
      expect_continue_ = true;
    }
    // Taken now: trailer fields, which the parser adds to the header, have
    // no say in it.
    keep_alive_ = header.keep_alive();
    HttpRequest request = MakeRequest(nullptr);
    if (parser_->is_done() && service_->immediate(request)) {
      Reply reply;
      service_->handler(reply, request);
      return Send(reply, keep_alive_);
    }
    // The connection belongs to the worker until it posts it back; till
    // then the loop must not finish, even when the server has been closed.
    Status started = StartWorker(
        [self = shared_from_this(), work = asio::make_work_guard(io_)] { self->ServeOnWorker(); });
    if (!started) {
      LogPrint("http: " + started.error().text());
      Send(Refusal(http::status::service_unavailable), false);
    }
  }

  HttpRequest MakeRequest(BodyReader* body) const {
    const auto& header = parser_->get();
    HttpRequest request;
    request.method = ToStd(header.method_string());
    request.target = ToStd(header.target());
    if (parser_->chunked()) {
      request.content_length = -1;
    } else if (const auto length = parser_->content_length(); length) {
      request.content_length = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*length, std::numeric_limits<std::int64_t>::max()));
    }
    request.body = body;
    return request;
  }

  // Runs on a worker thread, with blocking reads and writes.
  void ServeOnWorker() {
    try {
      ServeBody();
    } catch (const std::exception& e) {
      // Whatever went wrong (memory, say) ends this connection alone.
      LogPrint(fmt::format("http: serving a request: {}", e.what()));
      PostBack(false, true);
    }
  }

  void ServeBody() {
    const auto& header = parser_->get();
    ConnectionBody body(socket_, buffer_, *parser_, expect_continue_);
    Reply reply;
    service_->handler(reply, MakeRequest(&body));
    bool keep_alive = keep_alive_;
    if (!body.complete()) {
      if (body.continue_pending()) {
        keep_alive = false;  // the client never sent the body; it cannot share the connection
      } else {
        // Whatever the handler left unread is dropped, so that the next
        // request starts where it should.
        Drain(body);
        if (!body.complete()) {
          // A body whose framing is broken gets a refusal in place of the
          // handler's reply (which decoded nothing from it); a client that
          // left gets nothing.
          if (!body.refusal()) return PostBack(false, true);
          reply = Refusal(*body.refusal());
          keep_alive = false;
        }
      }
    }
    beast::error_code ec;
    std::string bytes;
    Frame(reply, header.method() == http::verb::head, header.version(), keep_alive, bytes);
    asio::write(socket_, asio::buffer(bytes), ec);
    PostBack(keep_alive, static_cast<bool>(ec));
  }

  // Returns the connection to its I/O thread.
  void PostBack(bool keep_alive, bool failed) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), keep_alive, failed] {
      if (failed) return self->Close();
      self->Next(keep_alive);
    });
  }

  void Send(const Reply& reply, bool keep_alive) {
    const auto& header = parser_->get();
    Frame(reply, header.method() == http::verb::head, header.version(), keep_alive, out_);
    // A reply nearly always fits in the socket's buffer: written at once, it
    // needs no trip through the event loop. Only what does not fit waits.
    const long sent = platform::SendNow(socket_.native_handle(), out_.data(), out_.size());
    if (sent == static_cast<long>(out_.size())) return Next(keep_alive);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Close();
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    asio::async_write(socket_, asio::buffer(out_) + done,
                      [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->Next(keep_alive);
                      });
  }

  void Next(bool keep_alive) {
    if (out_.capacity() > kIdleBufferCapacity) {
      out_.clear();
      out_.shrink_to_fit();
    }
    if (!keep_alive) {
      beast::error_code ec;
      socket_.shutdown(Socket::shutdown_send, ec);
      return Close();
    }
    if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    ReadHeader(true);
  }

  void AnswerReadError(const beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return Send(Refusal(http::status::request_header_fields_too_large), false);
    if (IsParseError(ec)) return Send(Refusal(http::status::bad_request), false);
    Close();  // the client left, or the server shut the connection down
  }

  void Close() {
    if (!socket_.is_open()) return;
    // Forgotten before it closes, so that the server never shuts down a
    // descriptor number that has been handed out again.
    closing_(socket_.native_handle());
    beast::error_code ec;
    socket_.close(ec);
  }

  std::function<void(int)> closing_;
  std::shared_ptr<const HttpService> service_;
  asio::io_context& io_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool expect_continue_ = false;
  bool keep_alive_ = false;  // what the request's header asks for
  std::string out_;  // the reply being written
};

}  // namespace

void ServeConnection(asio::io_context& io, int fd, std::shared_ptr<const HttpService> service,
                     std::function<void(int)> closing) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(io, service, closing);
  } catch (const std::bad_alloc&) {
    closing(fd);
    ::close(fd);
    throw;  // the loop logs it and goes on
  }
  connection->Start(fd);
}

}  // namespace corvane
