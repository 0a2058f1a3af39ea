// The server's HTTP/1.1 as a client meets it: framing, kept connections,
// malformed and hostile requests, and the limits on memory, descriptors and
// time that keep one client from stopping the others.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/http_reply.h"
#include "support/proc.h"

namespace {

using namespace std::chrono_literals;
using support::Connect;
using support::Exchange;
using support::kPong;
using support::LogEntry;
using support::ReadAll;

class ServerHttpTest : public support::ServerTest {};

// A chunked request: the header, then each piece as a chunk, then the end.
std::string Chunked(const std::string& target, const std::vector<std::string>& pieces) {
  std::string out = "POST " + target +
                    " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const std::string& piece : pieces) out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  return out + "0\r\n\r\n";
}

TEST_F(ServerHttpTest, ChunkedBodiesAreDecodedLikeDeclaredOnes) {
  StartServer();
  // In one chunk or in several, with the rest after the value dropped.
  const std::string body = R"({"server":"10.9.9.9:99","bypass":"a,b","device":"Wi-Fi"} and more)";
  for (const auto& pieces : {std::vector<std::string>{body},
                             std::vector<std::string>{body.substr(0, 5), body.substr(5, 20), body.substr(25)}}) {
    machine_.ClearLog();
    EXPECT_EQ(support::FirstReply(Exchange(sock_, Chunked("/proxy", pieces))).status_line, "HTTP/1.1 204 No Content");
    // Each change reads the service once (to keep what is the user's),
    // then sets it.
    std::vector<LogEntry> log = machine_.Log();
    std::erase_if(log, [](const LogEntry& e) { return e.args[0].starts_with("-get"); });
    ASSERT_EQ(log.size(), 6u);
    for (const LogEntry& e : log) {
      EXPECT_EQ(e.args[1], "Wi-Fi");
      if (e.args[0] == "-setwebproxy") {
        EXPECT_EQ(e.args, (std::vector<std::string>{"-setwebproxy", "Wi-Fi", "10.9.9.9", "99"}));
      }
    }
    machine_.ClearLog();
  }

  // Blanks alone are EOF, and nothing runs.
  EXPECT_EQ(support::FirstReply(Exchange(sock_, Chunked("/proxy", {"  ", "\n"}))).body,
            "{\"status\":\"error\",\"message\":\"EOF\"}\n");
  EXPECT_TRUE(machine_.Log().empty());

  // No data at all is no body: every service is turned off.
  EXPECT_EQ(support::FirstReply(Exchange(sock_, Chunked("/disable", {}))).status_line, "HTTP/1.1 204 No Content");
  std::set<std::string> services;
  for (const LogEntry& e : machine_.Log())
    if (e.args.size() > 1) services.insert(e.args[1]);
  EXPECT_EQ(services, (std::set<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
}

TEST_F(ServerHttpTest, RefusesFramingItCannotReadBeforeAnyHandlerRuns) {
  StartServer();
  machine_.ClearLog();
  const std::string disable = "POST /disable HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string request, status_line;
  } cases[] = {
      {disable + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {disable + "Transfer-Encoding: gzip\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
      {disable + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {disable + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {disable + "Transfer-Encoding: identity\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Chunk sizes that are not hexadecimal, or that overflow.
      {disable + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {disable + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {disable + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string raw = Exchange(sock_, c.request);
    EXPECT_EQ(support::FirstReply(raw).status_line, c.status_line) << c.request;
    EXPECT_FALSE(raw.ends_with("<open>")) << c.request;
  }
  EXPECT_TRUE(machine_.Log().empty()) << "a handler ran";
  EXPECT_EQ(Log(), "T unix listening at: " + sock_ + "\n");
}

TEST_F(ServerHttpTest, SpeaksHttp1OnKeptConnections) {
  StartServer();
  // Several requests on one connection, sent at once, answered in order;
  // HTTP/1.0 keeps the connection only when asked to.
  const std::string raw = Exchange(sock_,
                                   "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                   "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n    "
                                   "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::string> status_lines;
  for (size_t pos = raw.find("HTTP/1.1 "); pos != std::string::npos; pos = raw.find("HTTP/1.1 ", pos + 1))
    status_lines.push_back(raw.substr(pos, raw.find("\r\n", pos) - pos));
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                    "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}))
      << raw;
  EXPECT_NE(raw.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_NE(raw.find("{\"status\":\"error\",\"message\":\"EOF\"}\n"), std::string::npos);
  EXPECT_EQ(raw.find("404 page not found"), std::string::npos) << "HEAD got a body";
  EXPECT_FALSE(raw.ends_with("<open>"));

  // Without keep-alive, HTTP/1.0 gets one answer and the connection closes.
  EXPECT_FALSE(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n").ends_with("<open>"));

  // Expect: 100-continue is answered before the body is sent.
  const int fd = Connect(sock_);
  const std::string head =
      "POST /disable HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  (void)!write(fd, head.data(), head.size());
  EXPECT_EQ(ReadAll(fd, 1s), "HTTP/1.1 100 Continue\r\n\r\n<open>");
  (void)!write(fd, "null", 4);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(support::FirstReply(ReadAll(fd)).status_line, "HTTP/1.1 204 No Content");
  close(fd);
}

TEST_F(ServerHttpTest, RefusesMalformedHttp) {
  StartServer();
  for (const std::string& bad :
       {std::string("NOT HTTP AT ALL\r\n\r\n"), std::string("GET /ping HTTP/9.9\r\n\r\n"),
        std::string("GET ping HTTP/1.1\r\n\r\n"),
        std::string("POST /proxy HTTP/1.1\r\nContent-Length: x\r\n\r\n")}) {
    const std::string raw = Exchange(sock_, bad);
    EXPECT_EQ(support::FirstReply(raw).status_line, "HTTP/1.1 400 Bad Request") << bad;
    EXPECT_FALSE(raw.ends_with("<open>")) << "the connection stayed open after: " << bad;
  }
  const std::string huge = "GET /ping HTTP/1.1\r\nX-Big: " + std::string(200 << 10, 'a') + "\r\n\r\n";
  EXPECT_EQ(support::FirstReply(Exchange(sock_, huge)).status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  // The server lives on.
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

// The server's resident memory in KiB; -1 where it cannot be read.
long RssKiB(pid_t pid) { return support::SampleProcess(pid).rss_kib; }

TEST_F(ServerHttpTest, ReadsAHugeBodyInBoundedMemory) {
  StartServer();
  const long before = RssKiB(server_->pid());
  if (before < 0) GTEST_SKIP() << "no memory figure for a process here";
  const int fd = Connect(sock_);
  const size_t size = 256u << 20;
  const std::string head =
      fmt::format("POST /proxy HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n", size);
  // The value first, then blanks to the end.
  std::string chunk = R"({"server":"<no colon>"})";
  chunk.resize(1 << 20, ' ');
  (void)!write(fd, head.data(), head.size());
  for (size_t sent = 0; sent < size; sent += chunk.size()) {
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    chunk.assign(1 << 20, ' ');
  }
  support::HttpReply r = support::FirstReply(ReadAll(fd));
  close(fd);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"invalid proxy address: \\u003cno colon\\u003e\"}\n");
  EXPECT_LT(RssKiB(server_->pid()) - before, 32 << 10) << "the server held the body in memory";
}

TEST_F(ServerHttpTest, RetriesAcceptWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan tests whether memory is readable through a pipe(); with every
  // descriptor taken that fails, and it reports a bad vptr where there is none.
  GTEST_SKIP() << "not meaningful in a sanitized build";
#endif
  StartServerWithDescriptorLimit(40);
  // Each client has begun a request, so none is idle: there is no
  // connection the server may close to make room.
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    held.push_back(Connect(sock_));
    (void)!write(held.back(), "GET /ping HTTP/1.1\r\n", 20);
  }
  ASSERT_TRUE(server_->WaitForOutput("retrying in 20ms")) << server_->ErrSoFar();
  const std::string log = Log();
  const std::string prefix =
      "T http: Accept error: accept unix " + sock_ + ": accept: too many open files; retrying in ";
  const size_t first = log.find(prefix + "5ms\n");
  const size_t second = log.find(prefix + "10ms\n");
  const size_t third = log.find(prefix + "20ms\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Out of descriptors for seconds, it waits rather than spins: the waits
  // grow to a second and the process stays nearly idle.
  const double cpu = support::CpuSeconds(server_->pid());
  if (cpu < 0) GTEST_SKIP() << "no CPU figure for a process here";
  ASSERT_TRUE(server_->WaitForOutput("retrying in 1s")) << server_->ErrSoFar();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(support::CpuSeconds(server_->pid()) - cpu, 1.0) << "a second or more of CPU time while waiting";
  const std::string waited = Log();
  EXPECT_LT(std::count(waited.begin(), waited.end(), '\n'), 20) << waited;
  for (int fd : held) close(fd);
  // Once descriptors are free again, serving goes on.
  std::string reply;
  for (int i = 0; i < 50 && reply.find(kPong) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    reply = Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n", 2s);
  }
  EXPECT_NE(reply.find(kPong), std::string::npos);
}

// Hostile requests: each is refused before anything runs, and the server
// goes on serving the next client.
TEST_F(ServerHttpTest, TrailerFieldsOfAnySizeAreRefusedAlone) {
  StartServer();
  machine_.ClearLog();
  const std::string head = Chunked("/disable", {R"({"device":"Ethernet"})"});
  const std::string body = head.substr(0, head.size() - 2);  // up to the last chunk's line
  for (const size_t size : {size_t{65534}, size_t{1} << 20}) {
    for (const std::string& field : {"X-T: " + std::string(size, 'v'), std::string(size, 'X') + ": v"}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, field.substr(0, 4)));
      const std::string raw = Exchange(sock_, body + field + "\r\n\r\n");
      EXPECT_EQ(support::FirstReply(raw).status_line, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_FALSE(raw.ends_with("<open>"));
      EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
    }
  }
  EXPECT_TRUE(machine_.Log().empty()) << "a refused request reached the engine";

  // Trailers and extensions of a sound size are read past as before.
  const std::string fine = "POST /disable HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n12;ext=1;q=\"a b\"\r\n{\"device\":\"Wi-Fi\"}\r\n"
                           "0;last\r\nX-Checksum: 1\r\nConnection: keep-alive\r\n\r\n";
  const std::string raw = Exchange(sock_, fine);
  EXPECT_EQ(support::FirstReply(raw).status_line, "HTTP/1.1 204 No Content");
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << "a trailer field reopened the connection";
  std::set<std::string> services;
  for (const LogEntry& e : machine_.Log())
    if (e.args.size() > 1) services.insert(e.args[1]);
  EXPECT_EQ(services, std::set<std::string>{"Wi-Fi"});
}

// The parser sees "chunked" only with space or tab around it; any other
// blank, which a Unicode-aware trim would drop, must not let the body pass
// as none and the handler run on an empty record.
TEST_F(ServerHttpTest, UnicodeBlanksAroundChunkedRunNothing) {
  StartServer();
  machine_.ClearLog();
  for (const std::string blank : {"\u00A0", "\u0085", "\u1680", "\u2000", "\u2028", "\u205F", "\u3000"}) {
    for (const std::string& coding : {blank + "chunked", "chunked" + blank, " " + blank + " chunked\t"}) {
      for (const std::string route : {"/pac", "/disable"}) {
        const std::string json = route == "/pac" ? R"({"url":"http://h/p.pac","device":"Ethernet"})"
                                                 : R"({"device":"Ethernet"})";
        const std::string request = fmt::format(
            "POST {} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", route, coding,
            json.size(), json);
        const std::string raw = Exchange(sock_, request);
        const std::string status = support::FirstReply(raw).status_line;
        EXPECT_TRUE(status == "HTTP/1.1 400 Bad Request" || status == "HTTP/1.1 501 Not Implemented") << request;
        EXPECT_FALSE(raw.ends_with("<open>")) << request;
      }
    }
  }
  EXPECT_TRUE(machine_.Log().empty()) << "networksetup ran";
  // Space and tab are HTTP's own blanks: the body is read.
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "POST /disable HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \t chunked \r\n"
                                  "Connection: close\r\n\r\n12\r\n{\"device\":\"Wi-Fi\"}\r\n0\r\n\r\n"))
                .status_line,
            "HTTP/1.1 204 No Content");
}

// Sends `head`, then `piece` over and over (up to `limit` bytes) until the
// server stops reading, and returns what it answered.
std::string Flood(const std::string& sock, const std::string& head, const std::string& piece, size_t limit) {
  const int fd = Connect(sock);
  if (fd < 0) return "<connect failed>";
  bool sent = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (size_t total = 0; sent && total < limit; total += piece.size())
    sent = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
  std::string out = ReadAll(fd);
  close(fd);
  return out;
}

TEST_F(ServerHttpTest, ChunkExtensionAndTrailerFloodsAreRefusedInBoundedMemory) {
  StartServer();
  const long idle = RssKiB(server_->pid());
  if (idle < 0) GTEST_SKIP() << "no memory figure for a process here";
  const std::string head = "POST /disable HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk extension without end, and a trailer section of 1 kB fields.
  const std::string extension = Flood(sock_, head + "15;", std::string(1 << 20, 'e'), 256u << 20);
  EXPECT_EQ(support::FirstReply(extension).status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_FALSE(extension.ends_with("<open>"));
  std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::string fields;
  while (fields.size() < (1 << 20)) fields += field;
  const std::string trailer =
      Flood(sock_, head + "15\r\n{\"device\":\"Ethernet\"}\r\n0\r\n", fields, 255u << 20);
  EXPECT_EQ(support::FirstReply(trailer).status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_FALSE(trailer.ends_with("<open>"));
  EXPECT_LT(RssKiB(server_->pid()) - idle, 16 << 10) << "the server held the flood in memory";
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

// Started with launchd's default soft limit of 256 descriptors (as
// `brew services` starts it), the server raises its soft limit to 4096, or to
// the hard limit when that is lower, and logs what it got.
TEST_F(ServerHttpTest, RaisesItsSoftDescriptorLimitAtStart) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or less";
  const rlim_t want = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max);
  StartServerThrough("ulimit -Sn 256 && exec \"$0\" server -l \"$1\"");
  const std::string log = server_->ErrSoFar();
  EXPECT_NE(log.find(fmt::format(" open files: soft limit {} (raised from 256; hard limit {})\n", want, hard)),
            std::string::npos)
      << log;
  // What the kernel holds for the process, where /proc tells it.
  std::ifstream limits(fmt::format("/proc/{}/limits", server_->pid()));
  for (std::string line; std::getline(limits, line);)
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      unsigned long long soft = 0;
      fields >> soft;
      EXPECT_EQ(soft, want) << line;
    }
}

// Clients that keep connections idle are closed, longest idle first, when
// descriptors run short, so that they cannot lock a new client out.
TEST_F(ServerHttpTest, IdleClientsMakeRoomWhenDescriptorsRunShort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not meaningful in a sanitized build (see RetriesAcceptWhenOutOfDescriptors)";
#endif
  StartServerWithDescriptorLimit(256);
  std::vector<int> idle;
  for (int i = 0; i < 250; ++i) idle.push_back(Connect(sock_));
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
  // The first to come were the first closed.
  char byte;
  EXPECT_EQ(recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0) << "the longest idle client is still connected";
  for (int fd : idle) close(fd);
}

// A client that sends half a head and stalls is answered 408 and closed
// after the time limit; a thousand of them hold no thread and stop no one.
TEST_F(ServerHttpTest, StalledHeadsAreTimedOutAndStopNoOne) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1200);
    setrlimit(RLIMIT_NOFILE, &limit);  // the server inherits it
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "cannot open enough descriptors";
  StartServer();
  std::vector<int> stalled;
  for (int i = 0; i < 1000; ++i) {
    stalled.push_back(Connect(sock_));
    ASSERT_GE(stalled.back(), 0);
    ASSERT_EQ(write(stalled.back(), "GET /ping HTTP/1.1\r\nHo", 22), 22);
  }
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
  // The limit is 10 s from the first byte.
  const std::string raw = ReadAll(stalled.front(), 60s);
  EXPECT_EQ(support::FirstReply(raw).status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_FALSE(raw.ends_with("<open>"));
  for (int fd : stalled) close(fd);
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

}  // namespace
