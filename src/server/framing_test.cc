// The HTTP framing without a socket: what a connection makes of the bytes a
// client sends (the request, its body, or the refusal), whether they come
// at once or a few at a time, and the replies it frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "server/framing.h"

namespace corvane {
namespace {

namespace http = boost::beast::http;

// What one request of `bytes` came to, as the connection would see it when
// the bytes arrive `piece` at a time: "need more", a refusal's status, or
// the request as its handler gets it.
std::string Outcome(const std::string& bytes, std::size_t piece) {
  std::optional<RequestParser> parser;
  ResetParser(parser);
  boost::beast::flat_buffer buffer;
  std::size_t given = 0;
  // Hands the buffer the next piece; false once everything has been given.
  auto receive = [&] {
    if (given == bytes.size()) return false;
    const std::size_t n = std::min(piece, bytes.size() - given);
    auto space = buffer.prepare(n);
    std::copy_n(bytes.data() + given, n, static_cast<char*>(space.data()));
    buffer.commit(n);
    given += n;
    return true;
  };
  auto refusal = [](const Refused& r) { return r.status ? std::to_string(static_cast<int>(*r.status)) : "left"; };
  for (;;) {
    const FeedResult fed = FeedHead(*parser, buffer);
    if (!fed) return refusal(fed.error());
    if (*fed == Progress::kWhole) break;
    if (!receive()) return "need more";
  }
  const auto terms = CheckHead(*parser);
  if (!terms) return std::to_string(static_cast<int>(terms.error()));
  std::string kept;
  if (!parser->is_done()) {
    for (;;) {
      const FeedResult fed = FeedBody(*parser, buffer, kept);
      if (!fed) return refusal(fed.error());
      if (*fed == Progress::kWhole) break;
      if (!receive()) return "need more";
    }
  }
  HttpRequest request = RequestOf(*parser, PeerInfo{.process = ProcessIdentity{42, "s"}});
  request.body = kept;
  std::string out = std::string(request.method) + " " + std::string(request.target) +
                    " length=" + std::to_string(request.content_length) +
                    " pid=" + std::to_string(request.peer.process ? request.peer.process->pid : -1) + (terms->keep_alive ? " keep" : " close") +
                    (terms->expect_continue ? " continue" : "");
  if (kept.size() > 64) return out + " body=" + std::to_string(kept.size()) + " bytes";
  return out + " body=" + kept;
}

struct FramingCase {
  std::string name;
  std::string bytes;
  std::string want;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public testing::TestWithParam<FramingCase> {};

// Whole, in pieces of 7 bytes and one byte at a time: the same outcome.
TEST_P(FramingTest, ReadsTheRequestWhicheverWayItArrives) {
  const FramingCase& c = GetParam();
  EXPECT_EQ(Outcome(c.bytes, c.bytes.size() + 1), c.want);
  EXPECT_EQ(Outcome(c.bytes, 7), c.want);
  if (c.bytes.size() < 20000) {
    EXPECT_EQ(Outcome(c.bytes, 1), c.want);
  }
}

const std::string kPost = "POST /proxy HTTP/1.1\r\nHost: x\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, FramingTest,
    testing::Values(
        FramingCase{"get", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "GET /ping length=0 pid=42 keep body="},
        FramingCase{"http10", "GET /ping HTTP/1.0\r\n\r\n", "GET /ping length=0 pid=42 close body="},
        FramingCase{"close", "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n",
                    "GET /ping length=0 pid=42 close body="},
        FramingCase{"absolute", "GET http://h/ping?q HTTP/1.1\r\n\r\n",
                    "GET http://h/ping?q length=0 pid=42 keep body="},
        FramingCase{"star", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * length=0 pid=42 keep body="},
        FramingCase{"length", kPost + "Content-Length: 5\r\n\r\nhello", "POST /proxy length=5 pid=42 keep body=hello"},
        FramingCase{"chunked", kChunked + "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
                    "POST /proxy length=-1 pid=42 keep body=abcde"},
        FramingCase{"chunked-empty", kChunked + "0\r\n\r\n", "POST /proxy length=-1 pid=42 keep body="},
        FramingCase{"continue", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
                    "POST /proxy length=2 pid=42 keep continue body={}"},
        // A body past what is kept: its first kBodyBytesKept bytes.
        FramingCase{"huge", kPost + "Content-Length: 2000000\r\n\r\n" + std::string(2000000, 'x'),
                    "POST /proxy length=2000000 pid=42 keep body=1048577 bytes"},
        // Cut short: the connection waits for the rest.
        FramingCase{"half-head", "GET /ping HTTP/1.1\r\nHo", "need more"},
        FramingCase{"half-body", kPost + "Content-Length: 9\r\n\r\nabc", "need more"},
        FramingCase{"half-chunk", kChunked + "5\r\nab", "need more"},
        // Refused before any handler runs.
        FramingCase{"garbage", "\x01\x02 nonsense\r\n\r\n", "400"},
        FramingCase{"bare-target", "GET ping HTTP/1.1\r\n\r\n", "400"},
        FramingCase{"bad-escape", "GET /p%zz HTTP/1.1\r\n\r\n", "400"},
        FramingCase{"cut-escape", "GET /p%2 HTTP/1.1\r\n\r\n", "400"},
        FramingCase{"head-too-large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
        FramingCase{"expect-other", kPost + "Expect: later\r\n\r\n", "417"},
        FramingCase{"expect-http10", "POST /proxy HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", "417"},
        FramingCase{"te-gzip-chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
        FramingCase{"te-chunked-gzip", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", "400"},
        FramingCase{"te-twice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        FramingCase{"te-nbsp", kPost + "Transfer-Encoding: chunked\xC2\xA0\r\n\r\n", "400"},
        FramingCase{"te-gzip", kPost + "Transfer-Encoding: gzip\r\n\r\n", "400"},
        FramingCase{"bad-chunk", kChunked + "zz\r\nab\r\n0\r\n\r\n", "400"},
        FramingCase{"bad-length", kPost + "Content-Length: 1x\r\n\r\n", "400"},
        // Framing longer than the limit: an unended size line, or trailers.
        FramingCase{"extension-flood", kChunked + "1;" + std::string(9000, 'e'), "400"},
        FramingCase{"trailer-flood", kChunked + "0\r\nT: " + std::string(9000, 't'), "431"}),
    [](const testing::TestParamInfo<FramingCase>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The Transfer-Encoding fields as given, and whether the parser frames the
// body as chunked: what the connection answers, 0 for nothing.
TEST(TransferEncodingRefusal, AcceptsChunkedAloneAsTheParserFramesIt) {
  struct Case {
    std::vector<std::string_view> values;
    bool parser_chunked;
    int want;
  };
  const Case cases[] = {
      {{}, false, 0},
      {{}, true, 400},
      {{"chunked"}, true, 0},
      {{" Chunked\t"}, true, 0},
      {{"chunked"}, false, 400},
      {{"chunked", ""}, true, 0},
      {{"gzip, chunked"}, true, 501},
      {{"gzip", "chunked"}, true, 501},
      {{"chunked, chunked"}, true, 400},
      {{"chunked, gzip"}, false, 400},
      {{"gzip"}, false, 400},
      {{","}, false, 400},
      {{"chunked\xC2\xA0"}, false, 400},
      {{"x y, chunked"}, true, 400},
  };
  for (const Case& c : cases) {
    const auto got = TransferEncodingRefusal(c.values, c.parser_chunked);
    EXPECT_EQ(got ? static_cast<int>(*got) : 0, c.want)
        << testing::PrintToString(c.values) << " chunked=" << c.parser_chunked;
  }
}

TEST(FrameReply, FramesLengthDateAndConnectionForTheRequest) {
  Reply ok;
  ok.SetHeader("Content-Type", "application/json");
  ok.body = "{}\n";
  Reply no_content;
  no_content.status = 204;
  Reply streamed;
  streamed.SetHeader("Content-Type", "text/event-stream");
  struct StreamStub final : ReplyStream {
    void OnReady(std::function<void()>) override {}
    bool Take(std::string&) override { return true; }
    std::string_view KeepAlive() const override { return ""; }
    std::chrono::milliseconds KeepAliveEvery() const override { return {}; }
  };
  streamed.stream = std::make_shared<StreamStub>();

  struct Case {
    const Reply* reply;
    bool head;
    unsigned version;
    bool keep_alive;
    std::string want;
  };
  const std::string json_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\n";
  const Reply refusal = RefusalReply(http::status::bad_request);
  const Case cases[] = {
      {&ok, false, 11, true, json_head + "Content-Length: 3\r\n\r\n{}\n"},
      {&ok, true, 11, true, json_head + "Content-Length: 3\r\n\r\n"},
      {&ok, false, 10, true, json_head + "Connection: keep-alive\r\nContent-Length: 3\r\n\r\n{}\n"},
      {&ok, false, 11, false, json_head + "Connection: close\r\nContent-Length: 3\r\n\r\n{}\n"},
      {&ok, false, 10, false, json_head + "Connection: close\r\nContent-Length: 3\r\n\r\n{}\n"},
      {&no_content, false, 11, true, "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {&streamed, false, 11, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: D\r\nConnection: close\r\n\r\n"},
      {&refusal, false, 11, false,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\nConnection: close\r\n"
       "Content-Length: 15\r\n\r\n400 Bad Request"},
  };
  std::string out = "left over";
  for (const Case& c : cases) {
    FrameReply(*c.reply, c.head, c.version, c.keep_alive, "D", out);
    EXPECT_EQ(out, c.want);
  }
  // The Date header's value, as HTTP writes it.
  EXPECT_EQ(HttpDate().size(), std::string_view("Thu, 01 Jan 1970 00:00:00 GMT").size());
  EXPECT_TRUE(HttpDate().ends_with(" GMT"));
}

}  // namespace
}  // namespace corvane
