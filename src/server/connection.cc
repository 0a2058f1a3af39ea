#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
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
#include "base/text.h"
#include "server/log.h"
#include "server/worker.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;
using Parser = http::request_parser<http::buffer_body>;

// The request line and header fields together may not exceed this.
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

// What to answer a request's Transfer-Encoding with: nothing when it has
// none or exactly "chunked", the one coding we decode; 400 when chunked is
// not the last coding or comes twice, so that the body's end cannot be
// found; 501 for another coding before chunked, which we do not decode.
// Either refusal closes the connection before any handler runs, so that no
// bytes of the body are taken for a request.
std::optional<http::status> CheckTransferEncoding(const Parser::value_type& header) {
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  std::vector<std::string> codings;
  for (auto field = first; field != last; ++field)
    for (const std::string& coding : Split(ToStd(field->value()), ','))
      if (const std::string_view trimmed = TrimSpace(coding); !trimmed.empty()) codings.emplace_back(trimmed);
  const auto chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.size() == 1 && chunked(codings[0])) return std::nullopt;
  if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return http::status::bad_request;
  return http::status::not_implemented;
}

// The request body, read on demand through the parser straight into the
// caller's buffer, with blocking reads: only a worker thread reads bodies.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(Socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expect_continue) {}

  std::size_t Read(char* buf, std::size_t size) override {
    if (size == 0) return 0;
    while (ok_ && !parser_.is_done()) {
      if (continue_pending_) {
        // The client holds the body back until it is asked for it.
        continue_pending_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        beast::error_code ec;
        asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) {
          ok_ = false;
          break;
        }
      }
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = size;
      beast::error_code ec;
      http::read_some(socket_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        ok_ = false;
        malformed_ = IsParseError(ec);
      }
      if (const std::size_t got = size - body.size; got > 0) return got;
    }
    return 0;
  }

  bool complete() const override { return ok_ && parser_.is_done(); }
  // Whether reading stopped at a fault in the body's framing (a bad chunk
  // size, say) rather than at the client's leaving.
  bool malformed() const { return malformed_; }
  // Whether the client still waits for "100 Continue" before it sends.
  bool continue_pending() const { return continue_pending_; }

 private:
  Socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool continue_pending_;
  bool ok_ = true;
  bool malformed_ = false;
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
    // Once per connection: the peer is fixed when the connection is made.
    if (platform::PeerCredentials peer; platform::GetPeerCredentials(fd, &peer)) peer_pid_ = peer.pid;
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
    if (const auto refusal = CheckTransferEncoding(header)) return Send(Refusal(*refusal), false);
    expect_continue_ = false;
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
      if (header.version() < 11 || !beast::iequals(expect, "100-continue"))
        return Send(Refusal(http::status::expectation_failed), false);
      expect_continue_ = true;
    }
    HttpRequest request = MakeRequest(nullptr);
    if (parser_->is_done() && service_->immediate(request)) {
      Reply reply;
      service_->handler(reply, request);
      return Send(reply, header.keep_alive());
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
    request.peer_pid = peer_pid_;
    return request;
  }

  // Runs on a worker thread, with blocking reads and writes.
  void ServeOnWorker() {
    const auto& header = parser_->get();
    ConnectionBody body(socket_, buffer_, *parser_, expect_continue_);
    Reply reply;
    service_->handler(reply, MakeRequest(&body));
    bool keep_alive = header.keep_alive();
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
          if (!body.malformed()) return PostBack(false, true);
          reply = Refusal(http::status::bad_request);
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
  pid_t peer_pid_ = -1;
  std::string out_;  // the reply being written
};

}  // namespace

void ServeConnection(asio::io_context& io, int fd, std::shared_ptr<const HttpService> service,
                     std::function<void(int)> closing) {
  std::make_shared<Connection>(io, std::move(service), std::move(closing))->Start(fd);
}

}  // namespace corvane
