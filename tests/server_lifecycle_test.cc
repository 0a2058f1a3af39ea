// Starting, replacing and stopping the socket server inside the test
// process: the path's preparation, the socket file and its bits, and the
// hand-over from one server to the next.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "base/error.h"
#include "server/http_server.h"
#include "server/server.h"
#include "server/unix_listener.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Connect;

// Sets the file-creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool IsSocket(const std::string& path) { return S_ISSOCK(ModeOf(path)); }

// One request and the whole reply, on a connection that then closes.
std::string Ping(const std::string& path) {
  const int fd = Connect(path);
  if (fd < 0) return "connect failed: " + std::string(std::strerror(errno));
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// Reads from `fd` until what has come ends with `suffix`, or the peer closes.
std::string ReadUntil(int fd, const std::string& suffix) {
  std::string got;
  char buf[4096];
  for (ssize_t n; !got.ends_with(suffix) && (n = read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

class ServerLifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-srv-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    StopAll();
    fs::remove_all(dir_);
  }

  // Runs Start on a thread of its own and waits until it answers a ping
  // (a file at the path may be a stale one); the future gets what Start
  // returns.
  std::future<Status> StartServing(const std::string& path, const std::string& socket_file = "") {
    std::future<Status> done = std::async(std::launch::async, [path] { return Start(path); });
    const std::string file = socket_file.empty() ? path : socket_file;
    bool serving = false;
    for (int i = 0; i < 500 && !serving; ++i) {
      if (done.wait_for(10ms) == std::future_status::ready) break;
      serving = Ping(file).find("pong") != std::string::npos;
    }
    EXPECT_TRUE(serving) << file;
    return done;
  }

  // An empty start closes whatever server runs and starts nothing.
  static void StopAll() { ASSERT_TRUE(startServer("", StartUnix)); }

  static std::string Closed(std::future<Status>& done) {
    if (done.wait_for(5s) != std::future_status::ready) return "still serving";
    Status status = done.get();
    return status ? "success" : status.error().text();
  }

  std::string dir_;
};

TEST_F(ServerLifecycleTest, EmptyPathStartsNothing) {
  bool listened = false;
  EXPECT_TRUE(startServer("", [&](const std::string&) -> Status {
    listened = true;
    return {};
  }));
  EXPECT_FALSE(listened);
}

TEST_F(ServerLifecycleTest, CreatesMissingDirectoriesWith0755LessTheMask) {
  ScopedUmask mask(027);
  const std::string path = dir_ + "/a/b/helper.sock";
  std::string listened_at;
  ASSERT_TRUE(startServer(path, [&](const std::string& p) -> Status {
    listened_at = p;
    return {};
  }));
  EXPECT_EQ(listened_at, path);
  EXPECT_EQ(ModeOf(dir_ + "/a") & 07777, 0750u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b") & 07777, 0750u);
}

TEST_F(ServerLifecycleTest, ServesWithBitsOpenToAllWhateverTheMask) {
  ScopedUmask mask(077);
  const std::string path = dir_ + "/run/helper.sock";
  std::future<Status> done = StartServing(path);
  EXPECT_EQ(ModeOf(path) & 07777, 0666u);
  EXPECT_NE(Ping(path).find("{\"status\":\"ok\",\"message\":\"pong\"}\n"), std::string::npos);
  StopAll();
  EXPECT_EQ(Closed(done), "http: Server closed");
  EXPECT_FALSE(fs::exists(path)) << "the socket file outlived its server";
}

TEST_F(ServerLifecycleTest, ReplacesAFileOrStaleSocketOrLinkAtThePath) {
  const std::string path = dir_ + "/helper.sock";
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep me";

  std::ofstream(path) << "a regular file";
  std::future<Status> first = StartServing(path);
  StopAll();
  EXPECT_EQ(Closed(first), "http: Server closed");

  // A socket file left by a process that ended without removing it.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(IsSocket(path));
  }
  std::future<Status> second = StartServing(path);
  EXPECT_NE(Ping(path).find("pong"), std::string::npos);
  StopAll();
  EXPECT_EQ(Closed(second), "http: Server closed");

  // A symbolic link is removed itself; what it points to is left alone.
  fs::create_symlink(target, path);
  std::future<Status> third = StartServing(path);
  StopAll();
  EXPECT_EQ(Closed(third), "http: Server closed");
  std::ifstream kept(target);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(ServerLifecycleTest, RefusesADirectoryAtThePath) {
  const std::string path = dir_ + "/helper.sock";
  fs::create_directory(path);
  bool listened = false;
  Status status = startServer(path, [&](const std::string&) -> Status {
    listened = true;
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_FALSE(listened);
  // The system's own word for unlinking a folder: EISDIR on Linux, EPERM on
  // macOS.
  ASSERT_NE(unlink(path.c_str()), 0);
  EXPECT_EQ(status.error().text(), "unlink error: " + ErrnoText(errno));
}

TEST_F(ServerLifecycleTest, ReportsListenFailures) {
  // Too long for a socket address.
  const std::string long_path = dir_ + "/" + std::string(200, 'x') + ".sock";
  Status status = Start(long_path);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "unix listen error: listen unix " + long_path + ": bind: invalid argument");

  // A parent that is a regular file: nothing to create, nothing to remove,
  // and binding fails.
  std::ofstream(dir_ + "/file") << "x";
  status = Start(dir_ + "/file/helper.sock");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("unlink error: ")) << status.error().text();

  status = StartUnix(dir_ + "/file/helper.sock");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "unix listen error: listen unix " + dir_ + "/file/helper.sock: bind: not a directory");
}

TEST_F(ServerLifecycleTest, ReportsADirectoryThatCannotBeCreated) {
  // Linux's /proc refuses a new folder with ENOENT, whoever asks.
  if (!fs::is_directory("/proc/self")) GTEST_SKIP() << "no /proc here";
  Status status = Start("/proc/corvane-no-such-dir/sub/helper.sock");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "directory creation error: mkdir /proc/corvane-no-such-dir: no such file or directory");
}

TEST_F(ServerLifecycleTest, BindsARelativePathAgainstTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir_);
  std::future<Status> done = StartServing("rel/helper.sock", dir_ + "/rel/helper.sock");
  fs::current_path(saved);
  EXPECT_NE(Ping(dir_ + "/rel/helper.sock").find("pong"), std::string::npos);
  fs::current_path(dir_);  // so that closing finds the relative path again
  StopAll();
  EXPECT_EQ(Closed(done), "http: Server closed");
  fs::current_path(saved);
  EXPECT_FALSE(fs::exists(dir_ + "/rel/helper.sock"));
}

TEST_F(ServerLifecycleTest, SecondStartClosesTheFirstServerAndItsConnections) {
  const std::string first_path = dir_ + "/first.sock";
  const std::string second_path = dir_ + "/second.sock";
  std::future<Status> first = StartServing(first_path);
  const int idle = Connect(first_path);
  ASSERT_GE(idle, 0);
  EXPECT_NE(Ping(first_path).find("pong"), std::string::npos);  // the connection is being served

  std::future<Status> second = StartServing(second_path);
  EXPECT_EQ(Closed(first), "http: Server closed");
  EXPECT_FALSE(fs::exists(first_path));
  char byte;
  EXPECT_EQ(read(idle, &byte, 1), 0) << "the first server's connection is still open";
  close(idle);
  EXPECT_NE(Ping(second_path).find("pong"), std::string::npos);

  // The same path again: the old server's closing must not take the new
  // server's socket file with it.
  std::future<Status> third = StartServing(second_path);
  EXPECT_EQ(Closed(second), "http: Server closed");
  EXPECT_TRUE(IsSocket(second_path));
  EXPECT_NE(Ping(second_path).find("pong"), std::string::npos);
  StopAll();
  EXPECT_EQ(Closed(third), "http: Server closed");
}

// After a reply, a kept connection takes its next request whenever it
// comes, and closes once the client has sent its last one.
TEST_F(ServerLifecycleTest, KeptConnectionTakesTheNextRequestWhenItComes) {
  const std::string path = dir_ + "/helper.sock";
  std::future<Status> done = StartServing(path);
  const int fd = Connect(path);
  ASSERT_GE(fd, 0);
  const timeval limit{5, 0};  // a request left unanswered fails the test rather than hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string pong = "\"pong\"}\n";
  // A connection the server closed too early fails the send, not the process.
  const auto send_ping = [&] { return send(fd, ping.data(), ping.size(), MSG_NOSIGNAL); };
  for (const auto pause : {0ms, 100ms, 0ms}) {
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(send_ping(), static_cast<ssize_t>(ping.size())) << "pause " << pause.count() << "ms";
    EXPECT_TRUE(ReadUntil(fd, pong).ends_with(pong)) << "pause " << pause.count() << "ms";
  }
  // The last request and the end of the client's sending, together.
  ASSERT_EQ(send_ping(), static_cast<ssize_t>(ping.size()));
  shutdown(fd, SHUT_WR);
  EXPECT_TRUE(ReadUntil(fd, pong).ends_with(pong));
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0) << "the connection was not closed";
  close(fd);
  StopAll();
  EXPECT_EQ(Closed(done), "http: Server closed");
}

TEST_F(ServerLifecycleTest, ClosingEndsAConnectionInTheMiddleOfARequest) {
  const std::string path = dir_ + "/helper.sock";
  std::future<Status> done = StartServing(path);
  // A body that never arrives whole keeps a worker reading.
  const int fd = Connect(path);
  const std::string partial = "POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"ser";
  ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(100ms);
  StopAll();
  EXPECT_EQ(Closed(done), "http: Server closed");
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the connection was not closed";
  close(fd);
}

// The socket file has its bits from the moment bind makes it, whatever the
// mask; nothing changes a mode through the path afterwards, and giving it
// to a group never reaches through a link swapped in for it.
TEST(UnixListener, MakesTheSocketWithItsBitsAndNeverReachesThroughALink) {
  ScopedUmask mask(077);
  char pattern[] = "/tmp/corvane-lst-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string secret = dir + "/secret";
  std::ofstream(secret) << "x";
  chmod(secret.c_str(), 0600);
  for (const mode_t bits : {mode_t{0666}, mode_t{0660}}) {
    const std::string path = dir + "/helper.sock";
    Result<std::unique_ptr<UnixListener>> listener = UnixListener::Listen(path, bits);
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_EQ(ModeOf(path) & 07777, bits);
    EXPECT_EQ(umask(077), 077u) << "the mask was not put back";

    // Someone swaps a link to another file in for the socket file.
    unlink(path.c_str());
    symlink(secret.c_str(), path.c_str());
    EXPECT_FALSE((*listener)->OpenToGroup({"daemon", 1}));
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, getegid());

    // Closing removes only the socket file the listener made.
    (*listener)->Close();
    EXPECT_TRUE(fs::is_symlink(path));
    unlink(path.c_str());
  }
  fs::remove_all(dir);
}

// A service that answers every request with `handler`, on the loop when
// `immediate` says so and on a worker otherwise.
HttpService Serving(Handler handler, std::function<bool(const HttpRequest&)> immediate) {
  return {[handler = std::move(handler), immediate = std::move(immediate)](const HttpRequest& request) {
    return ResolvedRoute{handler, immediate(request)};
  }};
}

// An HttpServer of the test's own on a socket in a fresh folder, served on
// a thread of its own and closed however the test ends.
class TestServer {
 public:
  TestServer(HttpService service, HttpServer::Options options) {
    char pattern[] = "/tmp/corvane-io-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/helper.sock";
    Result<std::unique_ptr<UnixListener>> listener = UnixListener::Listen(path_);
    EXPECT_TRUE(listener) << listener.error().text();
    Result<std::shared_ptr<HttpServer>> server =
        HttpServer::Create(std::move(*listener), std::move(service), options);
    EXPECT_TRUE(server) << server.error().text();
    server_ = *server;
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    if (serving_.valid()) serving_.wait();
    fs::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  // Closes the server and returns what Serve returned.
  std::string Close() {
    server_->Close();
    if (serving_.wait_for(5s) != std::future_status::ready) return "still serving";
    const Status served = serving_.get();
    return served ? "success" : served.error().text();
  }

 private:
  std::string dir_, path_;
  std::shared_ptr<HttpServer> server_;
  std::future<Status> serving_;
};

// Several I/O threads: connections dealt to different loops are served at
// once, each in order, whether the request is answered on its loop or on a
// worker; closing ends every loop's connections and the accept loop.
TEST(HttpServer, SeveralIoThreadsServeEachConnectionInOrder) {
  // The target comes back as the body; /slow is not immediate, so it runs
  // on a worker.
  HttpService service = Serving([](Reply& reply, const HttpRequest& request) { reply.body = request.target; },
                      [](const HttpRequest& request) { return request.target.starts_with("/fast"); });
  TestServer server(std::move(service), {.io_threads = 3});
  const std::string& path = server.path();

  constexpr int kConnections = 7;
  constexpr int kRounds = 20;
  std::vector<std::future<std::string>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::async(std::launch::async, [&path, c]() -> std::string {
      const int fd = Connect(path);
      if (fd < 0) return "connect failed";
      std::string expected, got;
      for (int round = 0; round < kRounds; ++round) {
        // Three requests in one write: one for the loop, one for a worker,
        // one for the loop again, pipelined behind each other.
        std::string requests;
        for (const char* kind : {"fast", "slow", "fast"}) {
          const std::string target = "/" + std::string(kind) + "/" + std::to_string(c) + "/" +
                                     std::to_string(round) + "/" + std::to_string(expected.size());
          requests += "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
          expected += target;
        }
        if (write(fd, requests.data(), requests.size()) != static_cast<ssize_t>(requests.size())) break;
        // Each reply's body is its target; the round ends with the last one.
        const std::string replies = ReadUntil(fd, expected.substr(expected.rfind("/fast/")));
        for (size_t at = 0; (at = replies.find("\r\n\r\n", at)) != std::string::npos;) {
          at += 4;
          const size_t end = replies.find("HTTP/1.1 ", at);
          got += replies.substr(at, end == std::string::npos ? std::string::npos : end - at);
        }
      }
      close(fd);
      return got == expected ? "ok" : "got " + got + "\nwant " + expected;
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "ok");

  // A connection that has been served once and then waits.
  const int idle = Connect(path);
  ASSERT_GE(idle, 0);
  const std::string request = "GET /fast/idle HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(idle, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::string reply = ReadUntil(idle, "/fast/idle");
  ASSERT_TRUE(reply.ends_with("/fast/idle")) << reply;
  EXPECT_EQ(server.Close(), "http: Server closed");
  char byte;
  EXPECT_EQ(read(idle, &byte, 1), 0) << "an open connection outlived the server";
  close(idle);
}

// A stream whose text the test pushes from its own thread, as the event
// feed does.
class PushedStream final : public ReplyStream {
 public:
  void Push(const std::string& text, bool end = false) {
    std::lock_guard lock(mu_);
    queued_ += text;
    ended_ = ended_ || end;
    if (!told_ && ready_) {
      told_ = true;
      ready_();
    }
  }
  bool Listening() {
    std::lock_guard lock(mu_);
    return ready_ != nullptr;
  }
  void OnReady(std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    ready_ = std::move(ready);
  }
  bool Take(std::string& out) override {
    std::lock_guard lock(mu_);
    told_ = false;
    out += queued_;
    queued_.clear();
    return ended_;
  }
  std::string_view KeepAlive() const override { return ": quiet\n\n"; }
  std::chrono::milliseconds KeepAliveEvery() const override { return 100ms; }

 private:
  std::mutex mu_;
  std::string queued_;
  bool ended_ = false, told_ = false;
  std::function<void()> ready_;
};

// A streamed reply: its head without a length, then its text as it comes,
// the keep-alive text while it is quiet, and the connection's end with the
// stream's. A client that stops taking it is closed after the time limit,
// and the stream is let go of.
TEST(HttpServer, StreamsAReplyAsItComesAndLetsGoOfAClientThatStopsReading) {
  std::shared_ptr<PushedStream> stream;
  std::mutex mu;
  HttpService service = Serving([&](Reply& reply, const HttpRequest&) {
                        std::lock_guard lock(mu);
                        stream = std::make_shared<PushedStream>();
                        reply.SetHeader("Content-Type", "text/event-stream");
                        reply.stream = stream;
                      },
                      [](const HttpRequest&) { return true; });
  TestServer server(std::move(service), {.io_threads = 1, .request_time_limit = 300ms});
  auto open = [&] {
    const int fd = Connect(server.path());
    const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string head = ReadUntil(fd, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    std::lock_guard lock(mu);
    return std::pair(fd, stream);
  };

  auto [fd, pushed] = open();
  EXPECT_EQ(ReadUntil(fd, ": quiet\n\n"), ": quiet\n\n");
  std::thread([pushed = pushed] { pushed->Push("one\n"); }).join();
  EXPECT_TRUE(ReadUntil(fd, "one\n").ends_with("one\n"));
  pushed->Push("two\n", /*end=*/true);
  EXPECT_TRUE(ReadUntil(fd, "two\n").ends_with("two\n"));
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);

  // 64 MiB offered to a client that reads nothing: far more than the
  // socket holds, so a write waits, and past the limit the server closes.
  auto [stalled, offered] = open();
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) offered->Push(chunk);
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       offered->Listening() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(offered->Listening()) << "the stream was not let go of";
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n; (n = read(stalled, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  EXPECT_LT(got, std::size_t{64} << 20);
  close(stalled);
}

// A head that has begun, or a body that stalls, has the server's time
// limit; a connection waiting for its next request has none. The worker
// that runs a handler gets the body as the loop read it, whatever its
// framing.
TEST(HttpServer, AnswersStalledRequests408AndLeavesIdleConnectionsOpen) {
  // Echoes the body; /fast on the loop, anything else on a worker.
  HttpService service = Serving([](Reply& reply, const HttpRequest& request) {
                        reply.body = request.body;
                      },
                      [](const HttpRequest& request) { return request.target.starts_with("/fast"); });
  TestServer server(std::move(service), {.io_threads = 1, .request_time_limit = 300ms});
  const std::string& path = server.path();

  auto open_with = [&](const std::string& bytes) {
    const int fd = Connect(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  // A connection that has sent nothing, and one that has been answered.
  const int fresh = open_with("");
  const int served = open_with("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadUntil(served, "\r\n\r\n").find("200 OK"), std::string::npos);
  // Half a head; a body cut short on a worker's route and on the loop's.
  const int stalled[] = {
      open_with("GET /fast HTTP/1.1\r\nHost:"),
      open_with("GET /fast HTTP/1.1\r\n"),  // a request line, which the parser takes whole
      open_with("G"),
      open_with("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"a"),
      open_with("POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"),
  };
  for (const int fd : stalled) {
    std::string reply;
    char buf[1024];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    close(fd);
  }
  // Past the limit, the idle ones are served as ever; a chunked body reaches
  // the worker whole.
  const std::string chunked = "POST /slow HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n";
  for (const int fd : {fresh, served}) {
    ASSERT_EQ(write(fd, chunked.data(), chunked.size()), static_cast<ssize_t>(chunked.size()));
    const std::string reply = ReadUntil(fd, "abcde");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with("\r\n\r\nabcde")) << reply;
    close(fd);
  }
  EXPECT_EQ(server.Close(), "http: Server closed");
}

// The peer is read once, at accept, and every request on the connection
// carries its process, on the loop and on a worker alike: here the test's
// own, which connected.
TEST(HttpServer, HandsEveryRequestThePeerReadAtAccept) {
  HttpService service = Serving([](Reply& reply, const HttpRequest& request) {
                                  reply.body = std::string(request.target.substr(1)) + "=" + std::to_string(request.peer.process ? request.peer.process->pid : -1) + ";";
                                },
                                [](const HttpRequest& request) { return request.target.starts_with("/fast"); });
  TestServer server(std::move(service), {.io_threads = 1});
  const int fd = Connect(server.path());
  ASSERT_GE(fd, 0);
  const timeval no_hang{5, 0};  // a reply that never comes fails the test rather than hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_hang, sizeof no_hang);
  const std::string requests = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  const std::string pid = std::to_string(getpid());
  const std::string replies = ReadUntil(fd, "slow=" + pid + ";");
  EXPECT_NE(replies.find("fast=" + pid + ";"), std::string::npos) << replies;
  EXPECT_TRUE(replies.ends_with("slow=" + pid + ";")) << replies;
  close(fd);
}

// A client that asks but does not read its reply holds its connection no
// longer than one that stalls its request: once the reply has waited the
// time limit for room in the socket, the connection closes. One that reads
// gets the whole reply.
TEST(HttpServer, ClosesAConnectionWhoseReplyIsNotReadWithinTheLimit) {
  constexpr size_t kReplySize = 2 << 20;  // far more than the socket's buffers hold
  HttpService service = Serving([](Reply& reply, const HttpRequest&) { reply.body.assign(kReplySize, 'x'); },
                      [](const HttpRequest&) { return true; });
  TestServer server(std::move(service), {.io_threads = 1, .request_time_limit = 500ms});
  // Answered, the connection closes: the whole reply is what a reader gets.
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const timeval no_hang{5, 0};  // a connection left open fails the test rather than hanging it

  // The bytes that came before the server closed; nothing if it did not.
  const auto read_to_close = [](int fd) -> std::optional<size_t> {
    size_t got = 0;
    char buf[64 << 10];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
    // The server's unread request may turn its close into a reset.
    if (n == 0 || errno == ECONNRESET) return got;
    return std::nullopt;
  };
  const int reader = Connect(server.path());
  ASSERT_GE(reader, 0);
  setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &no_hang, sizeof no_hang);
  ASSERT_EQ(write(reader, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  const std::optional<size_t> whole = read_to_close(reader);
  ASSERT_TRUE(whole) << "the connection was left open";
  EXPECT_GT(*whole, kReplySize);
  close(reader);

  const int sleeper = Connect(server.path());
  ASSERT_GE(sleeper, 0);
  setsockopt(sleeper, SOL_SOCKET, SO_RCVTIMEO, &no_hang, sizeof no_hang);
  ASSERT_EQ(write(sleeper, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(1200ms);
  const std::optional<size_t> cut = read_to_close(sleeper);
  ASSERT_TRUE(cut) << "the connection was left open";
  EXPECT_LT(*cut, kReplySize);
  close(sleeper);
  EXPECT_EQ(Ping(server.path()).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(server.Close(), "http: Server closed");
}

}  // namespace
}  // namespace corvane
