#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/intrusive/list.hpp>

#include <fmt/format.h>

#include "base/platform.h"
#include "server/framing.h"
#include "server/log.h"
#include "server/stream_writer.h"
#include "server/worker.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;

// How much one read of a request takes at most.
constexpr std::size_t kReadSize = 64 << 10;
// An idle connection keeps buffers no larger than this.
constexpr std::size_t kIdleBufferCapacity = 4 << 10;

}  // namespace

// One client's connection, served from its loop's thread for its whole life:
// the loop reads each request (head and body), answers it, and reads the
// next. Only a request's handler may run elsewhere, on a worker; the worker
// gets the parsed request and the body as read, never the socket, and posts
// the reply back to the loop, which writes it. A streamed reply's text is
// written by a StreamWriter, through this connection.
class Connection final : public std::enable_shared_from_this<Connection>, public StreamWriter::Outlet {
 public:
  explicit Connection(ConnectionSet::State& set);
  ~Connection() override { Close(); }

  // Serves the socket `fd`, whose peer's process (as told at accept) is
  // `peer_pid`.
  void Start(int fd, PeerInfo peer);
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

  // StreamWriter::Outlet
  void WriteStream(std::string_view bytes, std::function<void()> then) override;
  bool IsOpen() const override { return socket_.is_open(); }
  void EndStream() override;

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
  template <class Then>
  void Transmit(std::string_view bytes, Then then);
  void Send(const Reply& reply, bool keep_alive);
  void SendRefusal(http::status status) { Send(RefusalReply(status), false); }
  void Refuse(const Refused& refused);
  void Next(bool keep_alive);
  void StartStream(std::shared_ptr<ReplyStream> stream);

  ConnectionSet::State& set_;
  Socket socket_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  Phase phase_ = Phase::kBusy;
  Clock::time_point deadline_;  // of the head or body being read
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  PeerInfo peer_;  // the peer as read at accept
  // The request being served, made once its head is whole (its body is
  // added once read), and the route that answers it.
  HttpRequest request_;
  ResolvedRoute route_;
  bool keep_alive_ = false;  // what the request's header asks for
  std::string body_;         // the first kBodyBytesKept bytes of the body
  std::string out_;          // the reply being written
  std::shared_ptr<StreamWriter> stream_writer_;  // of a streamed reply, once its head is out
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

void Connection::Start(int fd, PeerInfo peer) {
  beast::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  peer_ = std::move(peer);
  set_.all.push_back(*this);
  ReadHeader(false);  // a client mostly sends its request with its connect
}

void Connection::Close() {
  if (all_hook.is_linked()) set_.all.erase(set_.all.iterator_to(*this));
  if (idle_hook.is_linked()) set_.idle.erase(set_.idle.iterator_to(*this));
  if (timer_armed_) timer_.cancel();
  if (stream_writer_) stream_writer_->Stop();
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
  ResetParser(parser_);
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
  const FeedResult fed = FeedHead(*parser_, buffer_);
  if (!fed) return Refuse(fed.error());
  if (*fed == Progress::kNeedMore) return ReadMore();
  OnHeader();
}

// The head is whole: the request is judged, made, and given its route,
// once, before any byte of its body is read.
void Connection::OnHeader() {
  SetPhase(Phase::kBusy);
  const auto terms = CheckHead(*parser_);
  if (!terms) return SendRefusal(terms.error());
  keep_alive_ = terms->keep_alive;
  request_ = RequestOf(*parser_, peer_);
  route_ = set_.service->resolve(request_);
  body_.clear();
  if (parser_->is_done()) return Dispatch();
  if (!terms->expect_continue) return ReadBody();
  if (route_.immediate) {
    // The answer does not depend on the body, which the client holds back
    // until asked: it is answered without, and cannot share the connection.
    keep_alive_ = false;
    return Dispatch();
  }
  // The client holds the body back until it is asked for it.
  out_ = kContinue;
  Transmit(out_, [this] { ReadBody(); });
}

// Reads the body through the parser: its first kBodyBytesKept bytes are
// kept for the handler, the rest dropped. A body that stalls for the time
// limit is answered 408; framing that is broken or too long, 400 or 431.
void Connection::ReadBody() {
  const FeedResult fed = FeedBody(*parser_, buffer_, body_);
  if (!fed) return Refuse(fed.error());
  if (*fed == Progress::kWhole) return Dispatch();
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

// The request is whole: its handler runs here when it is immediate, and
// on a worker otherwise.
void Connection::Dispatch() {
  SetPhase(Phase::kBusy);
  request_.body = body_;
  if (route_.immediate) return Send(RunHandler(), keep_alive_);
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

// Runs the route's handler on the request. On a worker it touches the
// request, its route and the body only, which the loop leaves alone until
// the reply is posted back.
Reply Connection::RunHandler() {
  Reply reply;
  try {
    route_.handler(reply, request_);
  } catch (const std::exception& e) {
    // Whatever went wrong (memory ran out, say) fails this request alone.
    LogPrint(fmt::format("http: serving a request: {}", e.what()));
    reply = RefusalReply(http::status::internal_server_error);
    keep_alive_ = false;
  }
  return reply;
}

// Writes `bytes`, then does `then`. A reply nearly always fits in the
// socket's buffer: written at once, it needs no trip through the event
// loop. Only what does not fit waits, for the time limit at most: a client
// that sends requests but never reads the replies would otherwise hold its
// connection for ever, and no shortage of descriptors closes a connection
// that is writing. `bytes` stay untouched until `then`.
template <class Then>
void Connection::Transmit(std::string_view bytes, Then then) {
  const long sent = platform::SendNow(socket_.native_handle(), bytes.data(), bytes.size());
  if (sent == static_cast<long>(bytes.size())) return then();
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Close();
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  SetPhase(Phase::kReply);
  LimitFromNow();
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()) + done,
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
  FrameReply(reply, head, head_done ? header.version() : 11, keep_alive, HttpDate(), out_);
  if (reply.stream && !head) return Transmit(out_, [this, stream = reply.stream] { StartStream(stream); });
  Transmit(out_, [this, keep_alive] { Next(keep_alive); });
}

void Connection::Refuse(const Refused& refused) {
  if (refused.status) return SendRefusal(*refused.status);
  Close();  // the client left
}

// The reply's head is out; its stream's text follows as it comes. The
// client asks nothing more on this connection: when it closes its end (or
// sends anything), the stream ends.
void Connection::StartStream(std::shared_ptr<ReplyStream> stream) {
  SetPhase(Phase::kStream);
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const beast::error_code&) { self->Close(); });
  stream_writer_ = std::make_shared<StreamWriter>(set_.io, std::move(stream), weak_from_this());
  stream_writer_->Start();
}

// A write of the stream writer's: the connection waits on it as on a
// reply (Transmit), and goes back to waiting on the stream.
void Connection::WriteStream(std::string_view bytes, std::function<void()> then) {
  Transmit(bytes, [this, then = std::move(then)] {
    SetPhase(Phase::kStream);
    then();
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

ConnectionSet::ConnectionSet(asio::io_context& io, std::shared_ptr<const HttpService> service,
                             std::chrono::milliseconds time_limit)
    : state_(std::make_unique<State>(io, std::move(service), time_limit)) {}

ConnectionSet::~ConnectionSet() { CloseAll(); }

void ConnectionSet::Serve(int fd, PeerInfo peer) {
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
  connection->Start(fd, std::move(peer));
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
