// An HTTP/1.x server over a Unix-domain listener: an accept loop on the
// caller's thread, I/O threads whose loops read every request and write
// every reply, and a worker thread for each request whose handler may block.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/wake_pipe.h"
#include "server/http.h"
#include "server/unix_listener.h"

namespace corvane {

class HttpServer {
 public:
  struct Options {
    // I/O threads, each with its own event loop (at least one).
    unsigned io_threads = DefaultIoThreads();
    // How long a request's head may take from its first byte, and how long
    // its body may stall, before the request is answered 408 and its
    // connection closed.
    std::chrono::milliseconds request_time_limit = std::chrono::seconds(10);
  };

  // Takes over the listener and starts the I/O threads; fails only when the
  // system is out of descriptors or threads.
  static Result<std::shared_ptr<HttpServer>> Create(std::unique_ptr<UnixListener> listener,
                                                    HttpService service, Options options);
  static Result<std::shared_ptr<HttpServer>> Create(std::unique_ptr<UnixListener> listener,
                                                    HttpService service) {
    return Create(std::move(listener), std::move(service), Options());
  }

  // Half the cores, and at least one. A Unix socket's clients run on the
  // same machine, and a ping costs a client about as much CPU as it costs
  // us, so the clients need the other half: I/O threads on every core would
  // take the CPU from the very clients they wait for, and a loop that loses
  // its core holds up all its connections for a time slice.
  //
  // Measured on 2 cores (bench/server_bench.sh's load, 2 s x 5 rounds,
  // paired corvane/nginx medians, one loop against two): quiet, epoll/16
  // 1.58 vs 1.09 and epoll/64 1.08 vs 0.70, the rest alike; with two
  // CPU-bound processes running, two loops took more of the CPU and led
  // (threads/64 0.94 vs 1.28, epoll/64 1.06 vs 1.16). Again with the CPU
  // each server took (3 s x 5 rounds): quiet, one loop led in every cell
  // and two lost epoll/16 0.96, epoll/64 0.74 and threads/16 0.98, their
  // CPU per request up from 7.1 to 9.4 us at epoll/64, as each loop wakes
  // for fewer requests; busy, two loops led in every cell (1.03 to 1.46)
  // and one lost epoll/1 0.78, epoll/64 0.94 and threads/16 0.84, with
  // less CPU per request than nginx in all but epoll/1 but 0.37 to 0.53
  // of a core given to it against nginx's 0.42 to 0.63 for its two
  // workers. One loop is kept: it needs the least CPU per request, and
  // what it loses on a busy machine is the scheduler's share, not speed.
  //
  // Two threads running one shared loop, where the second thread takes a
  // handler only when more than one is ready, did no better (2 s x 3
  // rounds, one loop against the shared one): quiet, epoll/16 1.11 vs 0.96
  // and epoll/64 1.21 vs 0.90; busy, threads/16 0.84 vs 1.27 and
  // threads/64 0.84 vs 1.28, but a single connection fell to 0.33 (epoll)
  // and 0.18 (threads), as waking the second thread cost more than the work
  // it took. Two separate loops in the same runs: quiet epoll/16 0.71 and
  // epoll/64 0.79, busy threads/16 1.35 and threads/64 1.25.
  static unsigned DefaultIoThreads();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until the server is closed, which returns the error
  // "http: Server closed", or until accepting fails for good, which returns
  // that failure. A shortage (of descriptors, buffers, memory) is logged
  // and retried after a wait of 5ms, doubling up to 1s; meanwhile the
  // connections that have waited longest for a request are closed to make
  // room, so that clients who keep idle connections cannot lock others out.
  // The listener is closed, and its socket file removed, when serving ends.
  Status Serve();

  // Closes the listener and every open connection at once, and makes Serve
  // return. Any thread may call it, any number of times.
  void Close();

 private:
  struct Shared;
  HttpServer();
  // Waits until the listener is readable (timeout_ms < 0) or the time has
  // passed; false when the server has been closed.
  bool Wait(int timeout_ms);

  std::shared_ptr<Shared> shared_;
  WakePipe wake_;  // woken, it ends the accept loop
};

}  // namespace corvane
