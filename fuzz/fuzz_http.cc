// The whole request path of the control server: bytes in on a connection,
// the route table's replies out. Everything is the real server's, the
// ledger included (in memory), over an engine whose runner is the
// simulator in process: no process is started.
//
// Input: what a client sends on one connection, after which it closes its
// sending side. The server end is served by a ConnectionSet with the real
// route table, on an event loop run on the fuzzer's own thread; the client
// end is read to its end, and what came back must be a sequence of whole
// HTTP/1.1 responses.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "base/platform.h"
#include "base/process_identity.h"
#include "ledger/ledger.h"
#include "fuzz_support.h"
#include "server/access.h"
#include "server/connection.h"
#include "server/route.h"
#include "server/worker.h"
#include "support/sim_runner.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

struct Server {
  asio::io_context io{1};
  std::optional<ConnectionSet> connections;
};

Server* server = nullptr;  // set up once, by LLVMFuzzerInitialize
std::shared_ptr<support::SimRunner> tool;
std::atomic<int> invocations{0};

// The invocations the engine has made so far.
int EngineCalls() { return invocations.load(); }

// The server's request workers, in this program: one thread that stays,
// fed through a queue, instead of a new thread per request (which costs more
// than the request itself under the sanitizers). Requests on one connection
// are served one after another either way.
class WorkerThread {
 public:
  WorkerThread() : thread_([this] { Loop(); }) { thread_.detach(); }

  void Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Run and destroy it here: what it holds (the event loop's work
      // guard) goes before the next input starts.
      work();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

WorkerThread* workers = nullptr;  // set up once, by LLVMFuzzerInitialize

// Sends `request` on a new connection, closes the sending side and returns
// everything the server wrote until it closed the connection.
std::string Exchange(std::string_view request) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // The peer is read once, as the listener does at accept.
  const Result<platform::PeerCredentials> peer = ReadPeer(fds[0]);
  server->connections->Serve(fds[0], ReadPeerInfo(fds[0], peer, false));

  Socket client(server->io, asio::local::stream_protocol(), fds[1]);
  asio::async_write(client, asio::buffer(request.data(), request.size()),
                    [&client](const boost::system::error_code&, std::size_t) {
                      boost::system::error_code ec;
                      client.shutdown(Socket::shutdown_send, ec);
                    });
  std::string reply;
  asio::async_read(client, asio::dynamic_buffer(reply), [](const boost::system::error_code&, std::size_t) {});
  server->io.restart();
  server->io.run();
  return reply;
}

// The status codes this server answers with.
bool IsOurStatus(unsigned status) {
  for (unsigned s : {100u, 200u, 204u, 400u, 404u, 405u, 408u, 417u, 431u, 500u, 501u, 503u})
    if (status == s) return true;
  return false;
}

// Takes the replies apart one by one and returns how many said 204. A reply to HEAD announces a length
// but carries no body; it is told apart by what follows its header: the
// next reply, or the end. (No body we send starts like a status line.)
int CheckReplies(std::string_view bytes) {
  const std::string whole(bytes);
  int successes = 0;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    const size_t header_end = bytes.find("\r\n\r\n");
    FUZZ_CHECK(header_end != std::string_view::npos, whole);
    const std::string_view after = bytes.substr(header_end + 4);
    const bool head = after.empty() || after.starts_with("HTTP/1.1 ");
    parser.skip(head);
    while (!parser.is_done()) {
      boost::system::error_code ec;
      const size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      FUZZ_CHECK(!ec, ec.message() + " in " + whole);
      bytes.remove_prefix(used);
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    FUZZ_CHECK(response.version() == 11 && IsOurStatus(status), whole);
    FUZZ_CHECK(status == 100 || status == 204 || parser.content_length(), whole);
    if (status == 100) continue;
    if (status == 204) ++successes;
    FUZZ_CHECK(response.count(http::field::date) == 1, whole);
    if (!head && response[http::field::content_type] == "application/json") {
      const std::string& body = response.body();
      FUZZ_CHECK(body.ends_with('\n') && nlohmann::json::accept(body), whole);
      const nlohmann::json json = nlohmann::json::parse(body);
      FUZZ_CHECK(json.is_object() && (json.contains("status") || json.contains("proxy") || json.contains("services")),
                 whole);
    }
    // After a reply that closes the connection nothing follows.
    if (response[http::field::connection] == "close") FUZZ_CHECK(bytes.empty(), whole);
  }
  return successes;
}

// 204s that ran no invocation: POST /restore with nothing to give back or
// an empty snapshot has nothing to do, and succeeds.
std::atomic<int> idle_restores{0};

}  // namespace

// Takes the place of the server's own StartWorker (worker.cc is then not
// linked in).
Status StartWorker(std::function<void()> work) {
  workers->Post(std::move(work));
  return {};
}

}  // namespace corvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace corvane;
  server = new Server;
  workers = new WorkerThread;
  tool = std::make_shared<support::SimRunner>();
  tool->SetHook([](const Invocation&) { ++invocations; });
  Engine engine{tool, [] { return Result<InterfaceSnapshot>(InterfaceSnapshot{{"en0", true, true, 1}}); }};
  LedgerOptions kept;
  kept.engine = engine;
  auto table = std::make_shared<const Router>(router(engine, Ledger::Open(std::move(kept)).value()));
  server->connections.emplace(
      server->io,
      std::make_shared<const HttpService>(
          HttpService{[table](const HttpRequest& r) {
            ResolvedRoute route = table->Resolve(r);
            route.handler = [handler = std::move(route.handler)](Reply& w, const HttpRequest& request) {
              const int before = EngineCalls();
              handler(w, request);
              if (w.status != 204 || EngineCalls() != before) return;
              FUZZ_CHECK(request.method == "POST" && RequestPath(request.target) == "/restore",
                         "204 without an engine operation for " + std::string(request.method) + " " +
                             std::string(request.target));
              ++idle_restores;
            };
            return route;
          }}),
      std::chrono::seconds(10));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  tool->ClearLog();  // what ran is counted by the hook; the log would only grow
  const int calls = EngineCalls();
  idle_restores = 0;
  // The loop runs until the connection is closed and the worker has let go
  // of it, so nothing of this input is left running afterwards. (The time
  // limit never strikes: the client has sent all it will, and closed.)
  const std::string reply = Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every 204 comes from an engine operation that succeeded, or from a
  // restore with nothing to restore.
  FUZZ_CHECK(CheckReplies(reply) <= EngineCalls() - calls + idle_restores, reply);
  return 0;
}
