// The control API's routes as a client meets them through the built server
// on a simulated machine: what each route answers, what it logs, and how a
// request's body is read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/http_reply.h"

namespace {

using support::Exchange;
using support::kPong;

class ServerRoutesTest : public support::ServerTest {};

TEST_F(ServerRoutesTest, PingAnswersItsFixedJson) {
  StartServer();
  EXPECT_EQ(server_->OutSoFar(), "");
  struct stat st;
  ASSERT_EQ(stat(sock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(stat((machine_.dir() + "/run").c_str(), &st), 0);

  support::HttpReply r = support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, kPong);
  EXPECT_EQ(CurlBody({"http://localhost/ping"}), kPong + "200");
  EXPECT_EQ(Log(), "T unix listening at: " + sock_ + "\n");  // ping logs nothing
}

TEST_F(ServerRoutesTest, RouteTableAnswers404And405Itself) {
  StartServer();
  struct Case {
    std::string request;
    std::string status_line;
    std::string allow;  // "" for none
  };
  const Case cases[] = {
      {"POST /ping HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 405 Method Not Allowed", "GET"},
      {"GET /disable HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"HEAD /status HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", "GET"},
      {"BREW /ping HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"BREW /nowhere HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"GET /status/ HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", ""},
      {"GET /STATUS HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /pi%6eg HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    support::HttpReply r = support::FirstReply(Exchange(sock_, c.request + "Host: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status_line, c.status_line);
    const bool has_allow = r.headers.find("Allow:") != std::string::npos;
    EXPECT_EQ(has_allow, !c.allow.empty()) << r.headers;
    if (!c.allow.empty()) {
      EXPECT_NE(r.headers.find("Allow: " + c.allow + "\r\n"), std::string::npos);
    }
    if (c.status_line.find("404") != std::string::npos) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_NE(r.headers.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_TRUE(machine_.Log().empty()) << "a refused request reached the engine";
}

TEST_F(ServerRoutesTest, StatusReadsTheFirstActiveServiceWhateverTheQuery) {
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "10.0.0.1", "8080"}).status, 0);
  StartServer();
  const std::string plain = CurlBody({"http://localhost/status"});
  EXPECT_NE(plain.find("\"http_server\":\"10.0.0.1:8080\""), std::string::npos) << plain;
  EXPECT_TRUE(plain.ends_with("}\n200")) << plain;
  EXPECT_EQ(CurlBody({"http://localhost/status?device=Thunderbolt%20Bridge&only_active_device=false"}),
            plain);
  EXPECT_NE(LogWith("QueryProxySettings took:").find("T QueryProxySettings took: D\n"), std::string::npos) << Log();
}

TEST_F(ServerRoutesTest, ChangesAnswer204AndLogWhatTheyReceived) {
  StartServer();
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890","bypass":"localhost,*.local"})",
                      "http://localhost/proxy"}),
            "204");
  const std::string status = CurlBody({"http://localhost/status"});
  EXPECT_NE(status.find("\"socks_server\":\"127.0.0.1:7890\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"bypass\":\"localhost,*.local\""), std::string::npos) << status;

  // A password in the PAC URL never reaches the log.
  EXPECT_EQ(CurlBody({"-d", R"({"url":"http://joe:s3cret@pac.example/p.pac","device":"Wi-Fi"})",
                      "http://localhost/pac"}),
            "204");
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/disable"}), "204");

  const std::string log = LogWith("DisableProxy took:");
  EXPECT_NE(log.find("T SetProxy took: D \nserver: 127.0.0.1:7890 \nbypass: localhost,*.local\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("T SetPac took: D \nURL: http://joe:xxxxx@pac.example/p.pac\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("T DisableProxy took: D\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Texts from a request cannot forge a log entry or reveal a password: each
// change is one entry whose lines are the format's.
TEST_F(ServerRoutesTest, LoggedTextsAreEscapedAndPasswordsHidden) {
  StartServer();
  const std::string forged = "\\n2006/01/02 15:04:05 SetPac took: x \\nURL: forged";
  const std::pair<std::string, std::string> requests[] = {
      {"/proxy", R"({"device":"Ghost","server":"1.2.3.4:80)" + forged + R"(","bypass":"a\u0000b"})"},
      {"/pac", R"({"device":"Ghost","url":" http://u:pa/ss@h/p.pac\nhttp://v:tw#o@g/\t\u0000"})"},
      {"/pac", R"({"device":"Ghost","url":"\thttp://u:p?w@h/p.pac"})"},
  };
  for (const auto& [route, body] : requests)
    EXPECT_EQ(CurlBody({"-d", body, "http://localhost" + route}).substr(0, 10), R"({"status":)") << body;
  const std::string log = LogWith("p.pac\n");
  const std::string want =
      "T unix listening at: " + sock_ + "\n" +
      "T SetProxy took: D \nserver: 1.2.3.4:80\\n2006/01/02 15:04:05 SetPac took: x \\nURL: forged \nbypass: a\\x00b\n"
      "T SetPac took: D \nURL:  http://u:xxxxx@h/p.pac\\nhttp://v:xxxxx@g/\\t\\x00\n"
      "T SetPac took: D \nURL: \\thttp://u:xxxxx@h/p.pac\n";
  EXPECT_EQ(log, want);
}

TEST_F(ServerRoutesTest, TextsWithANulByteRunNothing) {
  StartServer();
  machine_.ClearLog();
  const struct {
    std::string route, body, message;
  } cases[] = {
      {"/proxy", R"({"device":"Wi-Fi\u0000Ghost","server":"5.6.7.8:81"})",
       R"(网络服务名含有 NUL 字符: \"Wi-Fi\\x00Ghost\")"},
      {"/proxy", R"({"server":"1.2.3.4\u0000:80"})", R"(代理地址含有 NUL 字符: \"1.2.3.4\\x00:80\")"},
      {"/proxy", R"({"server":"1.2.3.4:80","bypass":"a\u0000b"})", R"(绕过列表含有 NUL 字符: \"a\\x00b\")"},
      {"/pac", R"({"url":"http://h/p.pac\u0000x","device":"Wi-Fi"})",
       R"(PAC URL 含有 NUL 字符: \"http://h/p.pac\\x00x\")"},
      {"/disable", R"({"device":"\u0000"})", R"(网络服务名含有 NUL 字符: \"\\x00\")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CurlBody({"-d", c.body, "http://localhost" + c.route}),
              R"({"status":"error","message":")" + c.message + "\"}\n200");
  EXPECT_TRUE(machine_.Log().empty()) << "networksetup ran";
}

TEST_F(ServerRoutesTest, BodyDecodingRules) {
  StartServer();
  // Blanks only: EOF, and no engine operation, no log entry.
  EXPECT_EQ(CurlBody({"-d", "    ", "http://localhost/proxy"}),
            "{\"status\":\"error\",\"message\":\"EOF\"}\n200");
  EXPECT_TRUE(CurlBody({"-d", R"({"only_active_device":"yes"})", "http://localhost/proxy"})
                  .starts_with("{\"status\":\"error\",\"message\":\"json: cannot unmarshal string"));
  EXPECT_TRUE(machine_.Log().empty());
  EXPECT_EQ(Log(), "T unix listening at: " + sock_ + "\n");

  // A key in capitals matches, and text after the first value is ignored.
  EXPECT_EQ(CurlBody({"-d", R"({"SERVER":"10.1.1.1:3128"} and then some)", "http://localhost/proxy"}), "204");
  EXPECT_NE(CurlBody({"http://localhost/status"}).find("10.1.1.1:3128"), std::string::npos);

  // An ignored member is skipped whatever number it holds.
  EXPECT_EQ(CurlBody({"-d", R"({"x":1e400,"server":"10.2.2.2:3128"})", "http://localhost/proxy"}), "204");

  // An engine error's < and & arrive escaped.
  EXPECT_EQ(CurlBody({"-d", R"({"server":"<none>&"})", "http://localhost/proxy"}),
            "{\"status\":\"error\",\"message\":\"invalid proxy address: \\u003cnone\\u003e\\u0026\"}\n200");
}

}  // namespace
