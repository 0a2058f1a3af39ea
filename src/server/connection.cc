#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/intrusive/list.hpp>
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

// A request's body as the loop read it, handed whole to the handler.
class HeldBody final : public BodyReader {
 public:
  explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(char* buf, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - offset_);
    std::memcpy(buf, bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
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
  // A stream's body has no length: it ends when the connection does.
  if (reply.status != 204 && !reply.stream) add("Content-Length", std::to_string(reply.body.size()));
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

}  // namespace

// One client's connection, served from its loop's thread for its whole life:
// the loop reads each request (head and body), answers it, and reads the
// next. Only a request's handler may run elsewhere, on a worker; the worker
// gets the parsed request and the body as read, never the socket, and posts
// the reply back to the loop, which writes it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(ConnectionSet::State& set);
  ~Connection() { Close(); }

  void Start(int fd);
  // Closes the socket at once, with no reply; safe to call again.
  void Close();
  // Whether the client has sent bytes that the loop has not read yet.
  bool Sent() {
    beast::error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  // Links in the loop's lists: every open connection, and those that wait
  // for a request, longest waiting first.
  boost::intrusive::list_member_hook<> all_hook;
  boost::intrusive::list_member_hook<> idle_hook;

 private:
  using Clock = std::chrono::steady_clock;
  // What the connection waits for. Only a head or a body that has begun,
  // and a reply the client has not taken yet, are under a time limit: an
  // idle connection waits for as long as the client keeps it, unless
  // descriptors run short. kStream: a streamed reply waits for its text.
  enum class Phase { kIdle, kHead, kBody, kReply, kBusy, kStream };

  void SetPhase(Phase phase);
  void LimitFromNow();
  void ArmTimer();
  void OnTimer();
  void ReadHeader(bool after_reply);
  void ReadIfSent();
  void ReadMore();
  void AwaitRequest();
  void ParseHeader();
  void OnHeader();
  void ReadBody();
  void Dispatch();
  Reply RunHandler();
  HttpRequest MakeRequest(BodyReader* body) const;
  template <class Then>
  void Transmit(Then then);
  void Send(const Reply& reply, bool keep_alive);
  void SendRefusal(http::status status) { Send(Refusal(status), false); }
  void Next(bool keep_alive);
  void StartStream();
  void WriteStream();
  void ArmKeepAlive();
  void EndStream();
  void AnswerReadError(const beast::error_code& ec);
  http::status FramingRefusal() const;

  ConnectionSet::State& set_;
  Socket socket_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  Phase phase_ = Phase::kBusy;
  Clock::time_point deadline_;  // of the head or body being read
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool expect_continue_ = false;
  bool keep_alive_ = false;  // what the request's header asks for
  bool immediate_ = false;   // whether its handler runs on the loop
  std::string body_;         // the first kBodyBytesKept bytes of the body
  std::string out_;          // the reply being written
  pid_t peer_pid_ = -1;      // the peer's process read after accept, when the platform tells
  // A streamed reply: its stream, whether its text is being written, when
  // anything was last written, and the timer of its keep-alive text.
  std::shared_ptr<ReplyStream> stream_;
  bool stream_writing_ = false;
  Clock::time_point last_write_;
  std::optional<asio::steady_timer> keep_alive_timer_;
};

struct ConnectionSet::State {
  State(asio::io_context& io, std::shared_ptr<const HttpService> service, std::chrono::milliseconds time_limit)
      : io(io), service(std::move(service)), time_limit(time_limit) {}

  template <boost::intrusive::list_member_hook<> Connection::*Hook>
  using List = boost::intrusive::list<
      Connection, boost::intrusive::member_hook<Connection, boost::intrusive::list_member_hook<>, Hook>>;

  asio::io_context& io;
  std::shared_ptr<const HttpService> service;
  std::chrono::milliseconds time_limit;
  List<&Connection::all_hook> all;
  List<&Connection::idle_hook> idle;  // longest waiting first
  bool closed = false;  // once closed, connections handed over are closed at once
};

Connection::Connection(ConnectionSet::State& set) : set_(set), socket_(set.io), timer_(set.io) {}

void Connection::Start(int fd) {
  beast::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Once per connection, right after accept: the peer's user is fixed when it
  // connected, but on macOS its pid names the last process to use the peer's
  // socket (base/platform.h), which only gets further from the connecting one.
  if (platform::PeerCredentials peer; platform::GetPeerCredentials(fd, &peer)) peer_pid_ = peer.pid;
  set_.all.push_back(*this);
  ReadHeader(false);  // a client mostly sends its request with its connect
}

void Connection::Close() {
  if (all_hook.is_linked()) set_.all.erase(set_.all.iterator_to(*this));
  if (idle_hook.is_linked()) set_.idle.erase(set_.idle.iterator_to(*this));
  if (timer_armed_) timer_.cancel();
  if (stream_) {
    stream_->OnReady(nullptr);
    stream_.reset();
  }
  if (keep_alive_timer_) keep_alive_timer_->cancel();
  beast::error_code ec;
  socket_.close(ec);
}

void Connection::SetPhase(Phase phase) {
  if (phase_ == phase) return;
  if (phase_ == Phase::kIdle) set_.idle.erase(set_.idle.iterator_to(*this));
  phase_ = phase;
  if (phase == Phase::kIdle) set_.idle.push_back(*this);
  if (phase == Phase::kHead) {
    // The whole head is due within the limit of its first byte.
    LimitFromNow();
  }
}

// What is awaited now is due within the time limit.
void Connection::LimitFromNow() {
  deadline_ = Clock::now() + set_.time_limit;
  ArmTimer();
}

// One timer at a time per connection, which finds the deadline as it is
// when it fires: a body that goes on moves the deadline without a new wait.
void Connection::ArmTimer() {
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](const beast::error_code&) { self->OnTimer(); });
}

void Connection::OnTimer() {
  timer_armed_ = false;
  if (!socket_.is_open() || phase_ == Phase::kIdle || phase_ == Phase::kBusy || phase_ == Phase::kStream) return;
  if (Clock::now() < deadline_) return ArmTimer();
  // A client that does not read its reply gets nothing more.
  if (phase_ == Phase::kReply) return Close();
  SendRefusal(http::status::request_timeout);
}

// Starts on the next request; `after_reply` when a reply has just gone out
// on this connection.
void Connection::ReadHeader(bool after_reply) {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // Any size: the body is read in bounded chunks. (Boost 1.74 compares the
  // length against an empty limit as if it were exceeded, so no boost::none.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer_.size() > 0) {
    // A pipelined request is already here. It is parsed from the loop rather
    // than from here, so that a long pipeline does not deepen the stack.
    return asio::post(set_.io, [self = shared_from_this()] { self->ParseHeader(); });
  }
  if (!after_reply) return ReadIfSent();
  // A client sends its next request once it has our reply, so a read made
  // right now would nearly always come back empty: a system call wasted on
  // every request. The loop first serves the connections that are ready.
  asio::post(set_.io, [self = shared_from_this()] { self->ReadIfSent(); });
}

// One read that does not wait. A request that is there is answered at
// once, without a trip through the poller; if nothing has come yet, the
// loop waits for it. It pays on a quiet and on a busy machine alike:
// bench/server_bench.sh's load (2 s x 5 rounds, paired corvane/nginx
// medians, with this read against a wait for the poller after each reply):
//   quiet:                epoll/1 1.02 vs 1.02, epoll/16 1.39 vs 0.96,
//                         epoll/64 1.21 vs 0.99, threads/1 1.09 vs 1.01,
//                         threads/16 1.20 vs 1.01, threads/64 1.29 vs 1.11;
//   two CPU-bound        epoll/1 1.12 vs 0.60, epoll/16 1.09 vs 0.82,
//   processes running:   epoll/64 0.98 vs 0.98, threads/1 1.08 vs 1.00,
//                         threads/16 0.82 vs 0.78, threads/64 1.02 vs 1.04.
// Skipping it while the loop has a single connection (whose client cannot
// have sent its next request yet) saves two system calls a request but won
// nothing that held: level when quiet; busy, epoll/1 0.86 against 1.07 in
// one run and 1.34 against 0.96 in another, threads/1 0.26 against 0.43.
void Connection::ReadIfSent() {
  if (!socket_.is_open()) return;
  const auto space = buffer_.prepare(beast::read_size(buffer_, kReadSize));
  const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) {
    buffer_.commit(static_cast<std::size_t>(n));
    return ParseHeader();
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return AwaitRequest();
  Close();  // the client left
}

// Reads what the client sent next of a request's head, then parses it.
void Connection::ReadMore() {
  // (The parser takes the request line as soon as it is whole.)
  if (buffer_.size() == 0 && !parser_->got_some()) return AwaitRequest();
  SetPhase(Phase::kHead);
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                            if (!self->socket_.is_open()) return;
                            self->buffer_.commit(n);
                            if (!ec) return self->ParseHeader();
                            // The client left (a head cut short is its leaving, not a fault).
                            self->Close();
                          });
}

// Waits, idle, for the next request to begin. The loop only waits for the
// socket to become readable and reads it itself afterwards, so that bytes
// the client has sent stay in the socket, where CloseIdle sees them, until
// the connection reads them. (The wait costs one epoll_ctl, which Asio
// makes to re-arm the socket; a read started instead would cost a recv
// that nearly always comes back empty: one system call either way.)
void Connection::AwaitRequest() {
  SetPhase(Phase::kIdle);
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
    if (!self->socket_.is_open()) return;
    if (ec) return self->Close();
    self->ReadIfSent();
  });
}

// Feeds the buffered bytes to the parser; reads more until the head is
// whole. The parser stops at the head's end and leaves the body unparsed in
// the buffer.
void Connection::ParseHeader() {
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == http::error::need_more) return ReadMore();
  if (ec) return AnswerReadError(ec);
  if (!parser_->is_header_done()) return ReadMore();
  OnHeader();
}

void Connection::OnHeader() {
  SetPhase(Phase::kBusy);
  const auto& header = parser_->get();
  if (!IsRoutableTarget(ToStd(header.target()))) return SendRefusal(http::status::bad_request);
  if (const auto refusal = CheckTransferEncoding(*parser_)) return SendRefusal(*refusal);
  expect_continue_ = false;
  if (const auto expect = header[http::field::expect]; !expect.empty()) {
    if (header.version() < 11 || !beast::iequals(expect, "100-continue"))
      return SendRefusal(http::status::expectation_failed);
    expect_continue_ = true;
  }
  // Taken now: trailer fields, which the parser adds to the header, have
  // no say in it.
  keep_alive_ = header.keep_alive();
  immediate_ = set_.service->immediate(MakeRequest(nullptr));
  body_.clear();
  if (parser_->is_done()) return Dispatch();
  if (!expect_continue_) return ReadBody();
  if (immediate_) {
    // The answer does not depend on the body, which the client holds back
    // until asked: it is answered without, and cannot share the connection.
    keep_alive_ = false;
    return Dispatch();
  }
  // The client holds the body back until it is asked for it.
  out_ = "HTTP/1.1 100 Continue\r\n\r\n";
  Transmit([this] { ReadBody(); });
}

// Reads the body through the parser: its first kBodyBytesKept bytes are
// kept for the handler, the rest dropped. A body that stalls for the time
// limit is answered 408; framing that is broken or too long, 400 or 431.
void Connection::ReadBody() {
  // Room for what one feed of the parser gives at most; the loop's thread
  // runs one connection's parse at a time.
  thread_local char scratch[kChunkFramingLimit];
  for (;;) {
    if (parser_->is_done()) return Dispatch();
    auto& body = parser_->get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    // Fed at most the limit at a time, the parser cannot take framing longer
    // than that: given all of it and taking nothing, it waits on framing
    // that is too long.
    const std::size_t fed = std::min(buffer_.size(), kChunkFramingLimit);
    if (fed == 0) break;
    beast::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(buffer_.data().data(), fed), ec);
    if (ec == http::error::need_more && used == 0 && fed == kChunkFramingLimit)
      return SendRefusal(FramingRefusal());
    buffer_.consume(used);
    body_.append(scratch, std::min(sizeof scratch - body.size, kBodyBytesKept - body_.size()));
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer)
      return SendRefusal(http::status::bad_request);
    if (used == 0) break;  // the parser waits for more
  }
  // The body goes on: it is due within the limit of now.
  SetPhase(Phase::kBody);
  LimitFromNow();
  socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                            if (!self->socket_.is_open()) return;
                            self->buffer_.commit(n);
                            if (!ec) return self->ReadBody();
                            self->Close();  // the client left before its body ended: no answer
                          });
}

// The framing the parser waits on is too long: a chunk's size line
// (extensions and all) that has not ended is a malformed chunk; the last
// chunk's line followed by trailer fields is a header too large.
http::status Connection::FramingRefusal() const {
  const std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  return pending.find("\r\n") == std::string_view::npos ? http::status::bad_request
                                                         : http::status::request_header_fields_too_large;
}

// The request is whole: its handler runs here when it is immediate, and
// on a worker otherwise.
void Connection::Dispatch() {
  SetPhase(Phase::kBusy);
  if (immediate_) return Send(RunHandler(), keep_alive_);
  // The worker holds the connection, which keeps its socket open, and the
  // loop, which must not end before the reply is posted back to it. It
  // hands both back with the reply, so that the connection is let go of on
  // the loop's thread.
  Status started = StartWorker([self = shared_from_this(), work = asio::make_work_guard(set_.io)]() mutable {
    Reply reply = self->RunHandler();
    asio::io_context& io = self->set_.io;
    asio::post(io, [self = std::move(self), work = std::move(work), reply = std::move(reply)] {
      self->Send(reply, self->keep_alive_);
    });
  });
  if (!started) {
    LogPrint("http: " + started.error().text());
    SendRefusal(http::status::service_unavailable);
  }
}

// Runs the handler on the request and its body. On a worker it touches the
// parsed request and the body only, which the loop leaves alone until the
// reply is posted back.
Reply Connection::RunHandler() {
  HeldBody body(std::move(body_));
  Reply reply;
  try {
    set_.service->handler(reply, MakeRequest(&body));
  } catch (const std::exception& e) {
    // Whatever went wrong (memory ran out, say) fails this request alone.
    LogPrint(fmt::format("http: serving a request: {}", e.what()));
    reply = Refusal(http::status::internal_server_error);
    keep_alive_ = false;
  }
  return reply;
}

HttpRequest Connection::MakeRequest(BodyReader* body) const {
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

// Writes out_, then does `then`. A reply nearly always fits in the socket's
// buffer: written at once, it needs no trip through the event loop. Only
// what does not fit waits, for the time limit at most: a client that sends
// requests but never reads the replies would otherwise hold its connection
// for ever, and no shortage of descriptors closes a connection that is
// writing.
template <class Then>
void Connection::Transmit(Then then) {
  const long sent = platform::SendNow(socket_.native_handle(), out_.data(), out_.size());
  if (sent == static_cast<long>(out_.size())) return then();
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Close();
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  SetPhase(Phase::kReply);
  LimitFromNow();
  asio::async_write(socket_, asio::buffer(out_) + done,
                    [self = shared_from_this(), then](const beast::error_code& ec, std::size_t) {
                      if (ec || !self->socket_.is_open()) return self->Close();
                      self->SetPhase(Phase::kBusy);
                      then();
                    });
}

void Connection::Send(const Reply& reply, bool keep_alive) {
  if (!socket_.is_open()) return;  // closed while its handler ran
  const bool head_done = parser_->is_header_done();
  const auto& header = parser_->get();
  const bool head = head_done && header.method() == http::verb::head;
  if (reply.stream) keep_alive = false;
  Frame(reply, head, head_done ? header.version() : 11, keep_alive, out_);
  if (reply.stream && !head) {
    stream_ = reply.stream;
    return Transmit([this] { StartStream(); });
  }
  Transmit([this, keep_alive] { Next(keep_alive); });
}

// The reply's head is out; its stream's text follows as it comes. The
// client asks nothing more on this connection: when it closes its end (or
// sends anything), the stream ends.
void Connection::StartStream() {
  SetPhase(Phase::kStream);
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const beast::error_code&) { self->Close(); });
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::io_context& io = set_.io;
  stream_->OnReady([weak, &io] {
    asio::post(io, [weak] {
      if (std::shared_ptr<Connection> self = weak.lock()) self->WriteStream();
    });
  });
  keep_alive_timer_.emplace(set_.io);
  last_write_ = Clock::now();
  ArmKeepAlive();
  WriteStream();
}

// Writes what the stream has; once that is out, looks again. A write the
// client does not take within the time limit closes the connection
// (Transmit), so that a client that stops reading holds no more than one
// write and the stream's bounded queue.
void Connection::WriteStream() {
  if (!socket_.is_open() || !stream_ || stream_writing_) return;
  out_.clear();
  const bool ended = stream_->Take(out_);
  if (out_.empty()) {
    if (ended) EndStream();
    return;
  }
  stream_writing_ = true;
  last_write_ = Clock::now();
  Transmit([this, ended] {
    stream_writing_ = false;
    SetPhase(Phase::kStream);
    if (out_.capacity() > kIdleBufferCapacity) std::string().swap(out_);  // a burst's memory goes back
    if (ended) return EndStream();
    // From the loop, so that a stream that keeps the socket busy does not
    // deepen the stack.
    asio::post(set_.io, [self = shared_from_this()] { self->WriteStream(); });
  });
}

// Writes the stream's keep-alive text once nothing else has been written
// for its interval.
void Connection::ArmKeepAlive() {
  if (!socket_.is_open() || !stream_) return;  // a write has failed and closed it
  const auto every = stream_->KeepAliveEvery();
  // While a write waits for the client, the next look is a whole interval away.
  keep_alive_timer_->expires_at(stream_writing_ ? Clock::now() + every : last_write_ + every);
  keep_alive_timer_->async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (ec || !self->socket_.is_open() || !self->stream_) return;
    if (!self->stream_writing_ && Clock::now() >= self->last_write_ + self->stream_->KeepAliveEvery()) {
      self->out_.assign(self->stream_->KeepAlive());
      self->stream_writing_ = true;
      self->last_write_ = Clock::now();
      self->Transmit([self] {
        self->stream_writing_ = false;
        self->SetPhase(Phase::kStream);
        self->WriteStream();
      });
    }
    self->ArmKeepAlive();
  });
}

void Connection::EndStream() {
  beast::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  Close();
}

void Connection::Next(bool keep_alive) {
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
  if (body_.capacity() > kIdleBufferCapacity) std::string().swap(body_);
  ReadHeader(true);
}

void Connection::AnswerReadError(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return SendRefusal(http::status::request_header_fields_too_large);
  if (IsParseError(ec)) return SendRefusal(http::status::bad_request);
  Close();  // the client left
}

ConnectionSet::ConnectionSet(asio::io_context& io, std::shared_ptr<const HttpService> service,
                             std::chrono::milliseconds time_limit)
    : state_(std::make_unique<State>(io, std::move(service), time_limit)) {}

ConnectionSet::~ConnectionSet() { CloseAll(); }

void ConnectionSet::Serve(int fd) {
  if (state_->closed) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(*state_);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw;  // the loop logs it and goes on
  }
  connection->Start(fd);
}

std::size_t ConnectionSet::CloseIdle(std::size_t n) {
  std::size_t closed = 0;
  for (auto it = state_->idle.begin(); closed < n && it != state_->idle.end();) {
    Connection& connection = *it++;
    // A request that has come but not yet been read is no idleness.
    if (connection.Sent()) continue;
    connection.Close();
    ++closed;
  }
  return closed;
}

void ConnectionSet::CloseAll() {
  state_->closed = true;
  while (!state_->all.empty()) state_->all.front().Close();
}

std::size_t ConnectionSet::size() const { return state_->all.size(); }

}  // namespace corvane
