#include "server/http_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "server/connection.h"
#include "server/log.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstRetryWait = 5ms;
constexpr std::chrono::milliseconds kLongestRetryWait = 1s;

// How many connections waiting for a request each loop closes when the
// accept loop runs short of descriptors: enough that the clients queued
// behind the shortage get in before the next wait ends.
constexpr std::size_t kIdleClosedPerShortage = 16;

// Failures that mean the system is short of something for now.
bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Failures that need no wait: a signal, nothing pending, or a client that
// gave up before we took its connection.
bool IsRetryNow(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

// One I/O thread's event loop. Each connection belongs to one loop for its
// whole life, so its requests are read and answered in order without locks.
struct IoLoop {
  IoLoop(std::shared_ptr<const HttpService> service, std::chrono::milliseconds time_limit)
      : connections(context, std::move(service), time_limit) {}

  boost::asio::io_context context{1};
  // Keeps the loop running while the server is open.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> open;
  ConnectionSet connections;  // touched on the loop's thread only

  // Runs the loop until it has run out of work, which happens after Close.
  // A handler that throws (out of memory, say) has let go of its
  // connection by the time the exception arrives here, which closes that
  // connection alone; the loop goes on with the others.
  //
  // The loop sleeps as soon as it has no work. Staying awake for 50 µs after
  // the last work, to spare a client's next request the thread's wake-up,
  // did not pay on a busy machine: bench/server_bench.sh (2 s x 3 rounds,
  // with a CI build running), paired corvane/nginx ratios with the stay and
  // without it: threads/1 0.84 vs 1.35, threads/16 0.95 vs 1.16, epoll/1
  // 0.78 vs 0.77, epoll/16 0.98 vs 1.03, epoll/64 and threads/64 alike.
  void Run() {
    while (!context.stopped()) {
      try {
        context.run();
      } catch (const std::exception& e) {
        LogPrint(fmt::format("http: serving a connection: {}", e.what()));
      }
    }
  }
};

// What the I/O threads share with the server; they keep it alive after the
// server has gone, until their loops have run out of work.
struct HttpServer::Shared {
  std::shared_ptr<const HttpService> service;

  // Reading requests and answering the immediate ones takes all the CPU a
  // busy server uses, so on a larger machine it is spread over several
  // loops. New connections go to the loops in turn.
  std::vector<std::unique_ptr<IoLoop>> loops;
  size_t next_loop = 0;  // touched by the accept loop only

  std::mutex mu;  // guards the rest
  std::unique_ptr<UnixListener> listener;
  bool closed = false;

  // Runs `work` on each loop's thread.
  template <class Work>
  void OnEachLoop(const Work& work) {
    for (auto& loop : loops) boost::asio::post(loop->context, [loop = loop.get(), work] { work(*loop); });
  }
};

HttpServer::HttpServer() : shared_(std::make_shared<Shared>()) {}

unsigned HttpServer::DefaultIoThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

Result<std::shared_ptr<HttpServer>> HttpServer::Create(std::unique_ptr<UnixListener> listener,
                                                       HttpService service, Options options) {
  std::shared_ptr<HttpServer> server(new HttpServer());
  Shared& shared = *server->shared_;
  shared.service = std::make_shared<const HttpService>(std::move(service));
  shared.listener = std::move(listener);
  if (Status opened = server->wake_.Open(); !opened)
    return std::unexpected(Error::FromErrno("http: pipe: " + opened.error().text(), opened.error().sys_errno()));

  for (unsigned i = 0; i < std::max(1u, options.io_threads); ++i) {
    try {
      auto loop = std::make_unique<IoLoop>(shared.service, options.request_time_limit);
      // A loop's poller (its own descriptors) is made with its first socket;
      // make it now, while it can still fail here rather than on a connection.
      boost::asio::local::stream_protocol::socket probe(loop->context);
      loop->open.emplace(loop->context.get_executor());
      IoLoop& started_loop = *loop;
      shared.loops.push_back(std::move(loop));
      // The thread keeps the shared state, and so the loop, alive until the
      // loop has run out of work, which happens after Close.
      std::thread([keep = server->shared_, &started_loop] { started_loop.Run(); }).detach();
    } catch (const std::system_error& e) {
      server->Close();
      return std::unexpected(Error::FromErrno(fmt::format("http: {}", e.code().message()), e.code().value()));
    }
  }
  return server;
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Close() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (shared_->closed) return;
  shared_->closed = true;
  shared_->listener->Close();
  // Each loop closes its own connections. A worker busy in an engine
  // operation finishes that operation first, and its reply goes nowhere.
  shared_->OnEachLoop([](IoLoop& loop) { loop.connections.CloseAll(); });
  // The loops stop once their connections are gone and their workers done.
  for (auto& loop : shared_->loops) loop->open.reset();
  wake_.Wake();
}

bool HttpServer::Wait(int timeout_ms) {
  pollfd fds[2] = {{wake_.read_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->closed) return false;
    if (timeout_ms < 0) fds[1].fd = shared_->listener->fd();
  }
  // The listener's descriptor stays open while we wait: only Close closes it,
  // and Close writes to the pipe first thing after.
  int n;
  do {
    n = ::poll(fds, timeout_ms < 0 ? 2 : 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return (fds[0].revents & POLLIN) == 0;
}

Status HttpServer::Serve() {
  const Error closed("http: Server closed");
  std::chrono::milliseconds wait{0};
  for (;;) {
    if (!Wait(-1)) return std::unexpected(closed);
    UnixListener::Accepted connection;
    Error failure("");
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      if (shared_->closed) return std::unexpected(closed);
      Result<UnixListener::Accepted> accepted = shared_->listener->Accept();
      if (accepted) {
        connection = *accepted;
      } else {
        failure = accepted.error();
      }
    }
    if (connection.fd >= 0) {
      wait = 0ms;
      IoLoop& loop = *shared_->loops[shared_->next_loop++ % shared_->loops.size()];
      try {
        boost::asio::post(loop.context,
                          [&loop, connection] { loop.connections.Serve(connection.fd, connection.peer); });
      } catch (const std::bad_alloc&) {
        ::close(connection.fd);  // no memory to hand it over: this client alone is turned away
      }
      continue;
    }
    const int err = failure.sys_errno();
    if (IsRetryNow(err)) continue;
    if (!IsShortage(err)) {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->listener->Close();
      return std::unexpected(failure);
    }
    // Room is made for the clients queued behind the shortage. Idle
    // connections are what a client can pile up for free; one in the
    // middle of a request is left to its time limit.
    if (err == EMFILE || err == ENFILE)
      shared_->OnEachLoop([](IoLoop& loop) { loop.connections.CloseIdle(kIdleClosedPerShortage); });
    wait = wait == 0ms ? kFirstRetryWait : std::min(2 * wait, kLongestRetryWait);
    LogPrint("http: Accept error: " + failure.text() + "; retrying in " + FormatDuration(wait));
    if (!Wait(static_cast<int>(wait.count()))) return std::unexpected(closed);
  }
}

}  // namespace corvane
