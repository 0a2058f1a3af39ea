// The control API without a socket: the route table, the body decoder, the
// reply writers, the log format and the URL redaction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "server/fs.h"
#include "server/log.h"
#include "server/redact.h"
#include "server/route.h"

namespace corvane {
namespace {

struct DecodeCase {
  std::string body;
  Request want;
  std::string error;  // exact text; "json: *" means any text starting "json: "
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << "body " << testing::PrintToString(c.body); }

class DecodeRequestTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRequestTest, FillsTheRecordOrFails) {
  const DecodeCase& c = GetParam();
  HttpRequest r{"POST", "/proxy", static_cast<int64_t>(c.body.size()), c.body};
  Request got;
  Status status = decodeRequest(r, &got);
  if (c.error.empty()) {
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(got.Server, c.want.Server);
    EXPECT_EQ(got.Bypass, c.want.Bypass);
    EXPECT_EQ(got.Url, c.want.Url);
    EXPECT_EQ(got.Device, c.want.Device);
    EXPECT_EQ(got.OnlyActiveDevice, c.want.OnlyActiveDevice);
  } else {
    ASSERT_FALSE(status);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(status.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << status.error().text();
    } else {
      EXPECT_EQ(status.error().text(), c.error);
    }
  }
}

Request Fields(std::string server, std::string bypass = "", std::string url = "", std::string device = "",
               bool only_active = false) {
  return {std::move(server), std::move(bypass), std::move(url), std::move(device), only_active};
}
DecodeCase Decodes(std::string body, Request want) { return {std::move(body), std::move(want), ""}; }
DecodeCase Fails(std::string body, std::string error) {
  return {std::move(body), Fields(""), std::move(error)};
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeRequestTest,
    testing::Values(
        Decodes(R"({"server":"127.0.0.1:7890","bypass":"a,b","url":"http://h/p.pac","device":"Wi-Fi",)"
                R"("only_active_device":true})",
                Fields("127.0.0.1:7890", "a,b", "http://h/p.pac", "Wi-Fi", true)),
        // Keys: exact or without regard to case (ſ and the Kelvin sign fold too); unknown ones ignored.
        Decodes(R"({"SERVER":"x","ByPass":"y","URL":"u","Device":"d","Only_Active_Device":true})",
                Fields("x", "y", "u", "d", true)),
        Decodes("{\"\xC5\xBF"
                "erver\":\"x\"}",
                Fields("x")),
        Decodes(R"({"serverx":"x","sever":"y","unknown":{"server":"no","a":[1,{"url":"no"}]}})", Fields("")),
        // An ignored member's value is skipped whatever number it holds, and
        // a number where a text belongs is a kind error, not an overflow.
        Decodes(R"({"x":1e400,"y":[-0.5E-999,123456789012345678901234567890e999],"server":"1.2.3.4:80"})",
                Fields("1.2.3.4:80")),
        Decodes("\xEF\xBB\xBF {\"n\":-1e400,\"url\":\"1e400\"}", Fields("", "", "1e400")),
        Fails(R"({"server":1e400})", R"(json: cannot unmarshal number into field "server" of type string)"),
        Fails(R"({"x":01})", "json: *"), Fails(R"({"x":1e})", "json: *"), Fails(R"({"x":-})", "json: *"),
        // Invalid UTF-8 and lone surrogates inside texts are refused.
        Fails("{\"server\":\"a\xFF\"}", "json: *"), Fails(R"({"server":"\ud800"})", "json: *"),
        // The last of duplicate keys wins; null leaves a field as it was.
        Decodes(R"({"Server":"a","server":"b"})", Fields("b")),
        Decodes(R"({"server":"a","server":null,"only_active_device":null})", Fields("a")),
        Decodes("null", Fields("")), Decodes("  \n{\"url\":\"a\\u003cb\\\"\\n\"}", Fields("", "", "a<b\"\n")),
        // Only the first value counts; what follows is not looked at.
        Decodes(R"({"server":"x"} trailing {not json)", Fields("x")),
        Decodes(R"({"server":"x"}{"server":"y"})", Fields("x")),
        // White space only, a value cut short, and malformed input.
        Fails("  \t\r\n ", "EOF"), Fails(R"({"server":"x")", "unexpected EOF"),
        Fails(R"({"server":"x)", "unexpected EOF"), Fails("tru", "unexpected EOF"),
        Fails(R"({"server":x})", "json: *"), Fails(R"({"server" "x"})", "json: *"),
        // Values of the wrong kind, for a field or for the whole body.
        Fails(R"({"only_active_device":"true"})",
              R"(json: cannot unmarshal string into field "only_active_device" of type bool)"),
        Fails(R"({"server":7890})", R"(json: cannot unmarshal number into field "server" of type string)"),
        Fails(R"({"device":["Wi-Fi"]})",
              R"(json: cannot unmarshal array into field "device" of type string)"),
        Fails("[]", "json: cannot unmarshal array into Request"),
        Fails(R"("server")", "json: cannot unmarshal string into Request"),
        // A syntax fault anywhere in the value takes precedence over a kind mismatch.
        Fails(R"({"server":1,"url":})", "json: *"),
        // A first value too large to hold is refused, not buffered.
        Fails("\"" + std::string(2 << 20, 'a') + "\"",
              "json: the first value of the body is longer than 1048576 bytes")));

TEST(DecodeRequest, ReadsAChunkedBodyLikeADeclaredOne) {
  // -1 is a chunked body: decoded like one with a length; without a single
  // byte it is no body, but blanks alone are EOF.
  Request got;
  ASSERT_TRUE(decodeRequest({"POST", "/pac", -1, R"({"url":"http://h/p.pac"} and more)"}, &got));
  EXPECT_EQ(got.Url, "http://h/p.pac");

  EXPECT_TRUE(decodeRequest({"POST", "/pac", -1, ""}, &got));
  Status status = decodeRequest({"POST", "/pac", -1, "  \n "}, &got);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "EOF");

  // A declared length of 0 looks at nothing.
  Request none;
  ASSERT_TRUE(decodeRequest({"POST", "/pac", 0, R"({"url":"x"})"}, &none));
  EXPECT_EQ(none.Url, "");
}

struct Dispatch {
  std::string method, target;
  int status;
  std::string allow;  // "" when there must be no Allow header
  std::string body;
};

const std::string* HeaderOf(const Reply& w, std::string_view name) {
  for (const auto& [n, v] : w.headers)
    if (n == name) return &v;
  return nullptr;
}

TEST(Router, AnswersWhatNoRouteTakes) {
  const std::string not_found = "404 page not found\n";
  const std::string pong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";
  const Dispatch cases[] = {
      {"GET", "/ping", 200, "", pong},
      {"GET", "/ping?device=Wi-Fi", 200, "", pong},
      {"GET", "http://localhost/ping", 200, "", pong},
      {"POST", "/ping", 405, "GET", ""},
      {"HEAD", "/ping", 405, "GET", ""},
      {"HEAD", "/status", 405, "GET", ""},
      {"PUT", "/status", 405, "GET", ""},
      {"GET", "/disable", 405, "POST", ""},
      {"DELETE", "/proxy", 405, "POST", ""},
      {"OPTIONS", "/pac", 405, "POST", ""},
      {"FOO", "/ping", 405, "", ""},
      {"FOO", "/nowhere", 405, "", ""},
      {"get", "/ping", 405, "", ""},
      {"GET", "/status/", 404, "", not_found},
      {"GET", "/STATUS", 404, "", not_found},
      {"GET", "/%70ing", 404, "", not_found},
      {"GET", "/", 404, "", not_found},
      {"POST", "/nowhere", 404, "", not_found},
  };
  const Router table = router();
  for (const Dispatch& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply w;
    table(w, HttpRequest{c.method, c.target});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    const std::string* allow = HeaderOf(w, "Allow");
    EXPECT_EQ(allow ? *allow : "", c.allow);
    if (c.status == 404) {
      ASSERT_NE(HeaderOf(w, "Content-Type"), nullptr);
      EXPECT_EQ(*HeaderOf(w, "Content-Type"), "text/plain; charset=utf-8");
      ASSERT_NE(HeaderOf(w, "X-Content-Type-Options"), nullptr);
      EXPECT_EQ(*HeaderOf(w, "X-Content-Type-Options"), "nosniff");
    }
    if (c.status == 200) {
      ASSERT_NE(HeaderOf(w, "Content-Type"), nullptr);
      EXPECT_EQ(*HeaderOf(w, "Content-Type"), "application/json");
    }
    // Everything the table answers itself, and ping, is answered without blocking.
    EXPECT_TRUE(table.Resolve(HttpRequest{c.method, c.target}).immediate);
  }
  for (const char* path : {"/status", "/pac", "/proxy", "/disable"}) {
    const char* method = std::string_view(path) == "/status" ? "GET" : "POST";
    EXPECT_FALSE(table.Resolve(HttpRequest{method, path}).immediate) << path;
  }
}

TEST(SendJSON, WritesCompactJsonWithOurEscapingAndANewline) {
  Reply w;
  w.SetHeader("Content-Type", "text/plain");
  sendError(w, Error("a<b>&c \"q\" \\ \n\t\x01 \xE2\x80\xA8 \xFF 中"));
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(w.body,
            "{\"status\":\"error\",\"message\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ \\n\\t\\u0001 "
            "\\u2028 \\ufffd 中\"}\n");
}

TEST(RedactedURL, HidesEveryPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host:8080/p.pac?x=1", "http://user:xxxxx@host:8080/p.pac?x=1"},
      {"https://user:p@ss:w0rd@host/p.pac", "https://user:xxxxx@host/p.pac"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://user@host/p.pac", "http://user@host/p.pac"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host/p.pac", "http://host/p.pac"},
      {"file:///etc/p.pac", "file:///etc/p.pac"},
      {"http://host:8080/p.pac", "http://host:8080/p.pac"},
      {"", ""},
      // Without a scheme, blanks or a tab in front, several URLs in one text.
      {"user:secret@host", "user:xxxxx@host"},
      {" http://u:secret@h/p", " http://u:xxxxx@h/p"},
      {"\thttp://u:secret@h/p", "\thttp://u:xxxxx@h/p"},
      {"http://a:one@h/p\nhttp://b:two@h/p", "http://a:xxxxx@h/p\nhttp://b:xxxxx@h/p"},
      {"http://h/p\nb:two@h/p", "http://h/p\nb:xxxxx@h/p"},
      {"http://u:one@h/?next=https://v:two@g/", "http://u:xxxxx@h/?next=https://v:xxxxx@g/"},
      // Passwords typed unencoded.
      {"http://u:pa/ss@h/p.pac", "http://u:xxxxx@h/p.pac"},
      {"http://u:p?a#s@h/p.pac", "http://u:xxxxx@h/p.pac"},
      {"http://u:p@s:s@h/p.pac", "http://u:xxxxx@h/p.pac"},
      {"http://u:p w@h/p.pac", "http://u:xxxxx@h/p.pac"},
      // An '@' in a path after a port: more is hidden than the password.
      {"http://host:8080/a@b", "http://host:xxxxx@b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactedURL(in), want) << in;
}

TEST(Log, EntryStartsWithTheLocalDateAndTime) {
  std::tm when{};
  when.tm_year = 2006 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 15;
  when.tm_min = 4;
  when.tm_sec = 5;
  EXPECT_EQ(LogEntry(when, "unix listening at: /tmp/x.sock"),
            "2006/01/02 15:04:05 unix listening at: /tmp/x.sock\n");
  EXPECT_EQ(LogEntry(when, "two\nlines\n"), "2006/01/02 15:04:05 two\nlines\n");
}

TEST(Log, TextsHaveTheirControlCharactersEscaped) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:7890", "127.0.0.1:7890"},
      {"a.com, *.local 中文 \\ \"q\"", "a.com, *.local 中文 \\ \"q\""},
      {"h:1\n2006/01/02 15:04:05 forged", "h:1\\n2006/01/02 15:04:05 forged"},
      {"a\0b"s, "a\\x00b"},
      {"\t\r\x1b[31m\x7f", "\\t\\r\\x1b[31m\\x7f"},
      {"next\xc2\x85line \xc2\xa0nbsp \xff", "next\\u0085line \xc2\xa0nbsp \xff"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LogText(in), want) << in;
}

// Runs `log` with standard error sent to a file and returns what was written.
template <class Fn>
std::string CaptureStderr(Fn log) {
  char path[] = "/tmp/corvane-log-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  log();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Log, JoinsOperandsWithBlanksAndKeepsTheBlankBeforeANewline) {
  const std::string out = CaptureStderr([] {
    LogPrintln({"SetProxy took:", "1.5s", "\nserver:", "127.0.0.1:7890", "\nbypass:", ""});
  });
  // "2006/01/02 15:04:05 " is 20 characters.
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[19], ' ');
  EXPECT_EQ(out.substr(20), "SetProxy took: 1.5s \nserver: 127.0.0.1:7890 \nbypass: \n");
}

TEST(Log, WritesEachEntryWhole) {
  const std::string long_operand(3000, 'x');
  const std::string out = CaptureStderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) LogPrintln({"entry", std::to_string(t), long_operand, "\nend"});
      });
    for (std::thread& thread : threads) thread.join();
  });
  size_t entries = 0;
  for (size_t pos = 0; pos < out.size(); ++entries) {
    const size_t first = out.find('\n', pos);
    const size_t second = out.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string line = out.substr(pos + 20, first - pos - 20);
    EXPECT_TRUE(line.starts_with("entry ")) << line.substr(0, 40);
    EXPECT_TRUE(line.ends_with(" " + long_operand + " "));
    EXPECT_EQ(out.substr(first + 1, second - first - 1), "end");
    pos = second + 1;
  }
  EXPECT_EQ(entries, 800u);
}

TEST(Paths, DirectoryPartIsLexicallyCleaned) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/ferrule-helper.sock", "/tmp"},
      {"s.sock", "."},
      {"/s.sock", "/"},
      {"a//b/./c/../s", "a/b"},
      {"./s", "."},
      {"../s", ".."},
      {"a/../../s", ".."},
      {"/../s", "/"},
      {"/a/b/", "/a/b"},
      {"//x//y//s", "/x/y"},
      {"a/b/../../s", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(DirPart(path), dir) << path;
}

}  // namespace
}  // namespace corvane
