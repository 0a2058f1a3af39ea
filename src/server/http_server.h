// An HTTP/1.x server over a Unix-domain listener: an accept loop on the
// caller's thread, I/O threads that read requests and answer the immediate
// ones, and a worker thread for each request that may block.
#pragma once

#include <memory>

#include "base/error.h"
#include "server/http.h"
#include "server/unix_listener.h"

namespace corvane {

class HttpServer {
 public:
  // Takes over the listener and starts `io_threads` I/O threads (at least
  // one); fails only when the system is out of descriptors or threads.
  static Result<std::shared_ptr<HttpServer>> Create(std::unique_ptr<UnixListener> listener,
                                                    HttpService service,
                                                    unsigned io_threads = DefaultIoThreads());

  // Half the cores, and at least one. A Unix socket's clients run on the
  // same machine, and a ping costs a client about as much CPU as it costs
  // us, so the clients need the other half: I/O threads on every core would
  // take the CPU from the very clients they wait for, and a loop that loses
  // its core holds up all its connections for a time slice.
  static unsigned DefaultIoThreads();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until the server is closed, which returns the error
  // "http: Server closed", or until accepting fails for good, which returns
  // that failure. A shortage (of descriptors, buffers, memory) is logged
  // and retried after a wait of 5ms, doubling up to 1s. The listener is
  // closed, and its socket file removed, when serving ends.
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
  int wake_[2] = {-1, -1};  // a byte written to wake_[1] ends the accept loop
};

}  // namespace corvane
