// `corvane server` as a client program meets it: the built binary on a
// socket in a temporary folder, the networksetup simulator behind it, and
// curl or a raw socket in front.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/http_reply.h"
#include "support/log_stamp.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::LogEntry;
using testing_support::RunResult;
using testing_support::SimMachine;
using testing_support::Connect;

const std::string kPong = "{\"status\":\"ok\",\"message\":\"pong\"}\n";
const std::string kCurl = "/usr/bin/curl";

// Reads until the server closes the connection, or `quiet` passes without
// a byte (then "<open>" is appended).
std::string ReadAll(int fd, std::chrono::milliseconds quiet = 10s) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out + "<open>";
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `request` on a new connection and returns everything that comes back.
std::string Exchange(const std::string& sock, const std::string& request,
                     std::chrono::milliseconds quiet = 10s) {
  const int fd = Connect(sock);
  if (fd < 0) return "<connect failed>";
  (void)!write(fd, request.data(), request.size());
  std::string out = ReadAll(fd, quiet);
  close(fd);
  return out;
}

// A duration in the compact form: 350.2ms, 12µs, 800ns, 1.5s, 1m2.5s.
bool IsDuration(std::string_view s) {
  for (std::string_view unit : {"ns", "µs", "ms"})
    if (s.ends_with(unit))
      return s.size() > unit.size() && s.find_first_not_of("0123456789.") == s.size() - unit.size();
  return s.ends_with('s') && s.size() > 1 && s.find_first_not_of("0123456789.hm") == s.size() - 1;
}

// The log with each entry's date and time written as "T " and each elapsed
// time after "took: " as "D", so that whole entries can be compared.
std::string Normalized(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(pos, end - pos);
    pos = end;
    if (support::StartsWithStamp(line)) line = "T " + line.substr(support::kStampLength);
    if (const size_t took = line.find("took: "); took != std::string::npos) {
      const size_t start = took + 6;
      const size_t stop = std::min(line.find_first_of(" \n", start), line.size());
      if (IsDuration(line.substr(start, stop - start))) line = line.substr(0, start).append("D").append(line, stop);
    }
    out += line;
  }
  return out;
}

// The text of the file at `path`; empty when it cannot be read.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's text once it holds `needle`, or after ten seconds without.
std::string WaitForFileText(const std::string& path, std::string_view needle) {
  std::string text;
  for (int i = 0; i < 500 && (text = FileText(path)).find(needle) == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  return text;
}

class ServerE2ETest : public testing::Test {
 protected:
  void SetUp() override { sock_ = machine_.dir() + "/run/helper.sock"; }

  void StartServer(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"server", "-l", sock_};
    args.insert(args.end(), more.begin(), more.end());
    server_ = machine_.StartCorvane(args);
    ASSERT_TRUE(server_->WaitForOutput("unix listening at: " + sock_ + "\n"))
        << server_->OutSoFar() << server_->ErrSoFar();
  }

  // The server with its descriptors limited to `limit`.
  void StartServerWithDescriptorLimit(int limit) {
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 fmt::format("ulimit -n {} && exec \"$0\" server -l \"$1\"", limit),
                                 testing_support::CorvaneBinary(), sock_},
        machine_.env());
    ASSERT_TRUE(server_->WaitForOutput("unix listening at:")) << server_->ErrSoFar();
  }

  // curl against the socket; its output is the status code on a line of
  // its own followed by the body, or with -i the whole reply.
  RunResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {kCurl, "-sS", "--unix-socket", sock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::Run(argv, machine_.env());
  }
  std::string CurlBody(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "%{http_code}"});
    return Curl(args).out;
  }

  // The server's log, normalized.
  std::string Log() const { return Normalized(server_->ErrSoFar()); }
  // The log once it holds `raw`: the server writes its entry before it
  // answers, but the test reads the server's stderr through a pipe.
  std::string LogWith(std::string_view raw) const {
    server_->WaitForOutput(raw);
    return Log();
  }

  SimMachine machine_;
  std::string sock_;
  std::unique_ptr<Child> server_;
};

TEST_F(ServerE2ETest, PingAnswersItsFixedJson) {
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

TEST_F(ServerE2ETest, RouteTableAnswers404And405Itself) {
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

TEST_F(ServerE2ETest, StatusReadsTheFirstActiveServiceWhateverTheQuery) {
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "10.0.0.1", "8080"}).status, 0);
  StartServer();
  const std::string plain = CurlBody({"http://localhost/status"});
  EXPECT_NE(plain.find("\"http_server\":\"10.0.0.1:8080\""), std::string::npos) << plain;
  EXPECT_TRUE(plain.ends_with("}\n200")) << plain;
  EXPECT_EQ(CurlBody({"http://localhost/status?device=Thunderbolt%20Bridge&only_active_device=false"}),
            plain);
  EXPECT_NE(LogWith("QueryProxySettings took:").find("T QueryProxySettings took: D\n"), std::string::npos) << Log();
}

TEST_F(ServerE2ETest, ChangesAnswer204AndLogWhatTheyReceived) {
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

// With --log-file the server writes its own log and, on SIGHUP, reopens it
// by name: newsyslog renames the log and signals, the next entry lands in
// the new file, and the same server goes on serving its open connections.
TEST_F(ServerE2ETest, LogFileIsReopenedOnHangupWithoutARestart) {
  const std::string log = machine_.dir() + "/helper.log";
  server_ = machine_.StartCorvane({"server", "-l", sock_, "--log-file", log});
  ASSERT_NE(WaitForFileText(log, "unix listening at: " + sock_ + "\n").find("unix listening at: "), std::string::npos)
      << server_->ErrSoFar();
  const int kept = Connect(sock_);  // a client connected across the rotation
  ASSERT_GE(kept, 0);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!write(kept, ping.data(), ping.size());
  EXPECT_TRUE(ReadAll(kept, 1s).ends_with(kPong + "<open>"));
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890"})", "http://localhost/proxy"}), "204");
  EXPECT_NE(WaitForFileText(log, "SetProxy took: ").find("SetProxy took: "), std::string::npos);

  ASSERT_EQ(rename(log.c_str(), (log + ".0").c_str()), 0);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  EXPECT_EQ(Normalized(WaitForFileText(log, "reopened")), "T log file reopened: " + log + "\n");
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/disable"}), "204");
  EXPECT_NE(WaitForFileText(log, "DisableProxy took: ").find("DisableProxy took: "), std::string::npos);
  const std::string old = FileText(log + ".0");
  EXPECT_NE(old.find("SetProxy took: "), std::string::npos) << old;
  EXPECT_EQ(old.find("DisableProxy"), std::string::npos) << old;
  const std::string last = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)!write(kept, last.data(), last.size());
  EXPECT_EQ(support::FirstReply(ReadAll(kept)).body, kPong);
  close(kept);
  EXPECT_EQ(server_->OutSoFar(), "");
  EXPECT_EQ(server_->ErrSoFar(), "");

  // A log that cannot be opened again leaves the old one in use.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  const std::string failed = "log file error: open " + log + ": is a directory\n";
  EXPECT_NE(WaitForFileText(log + ".1", failed).find(failed), std::string::npos) << FileText(log + ".1");
  EXPECT_EQ(CurlBody({"http://localhost/ping"}), kPong + "200");
}

// A log file that cannot be opened stops the start before anything listens.
TEST_F(ServerE2ETest, LogFileThatCannotBeOpenedStopsTheStart) {
  const std::string dir = machine_.dir() + "/logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/helper.log").c_str(), 0755), 0);
  RunResult r = machine_.Corvane({"server", "-l", sock_, "--log-file", dir + "/helper.log"});
  EXPECT_EQ(r.out, "启动代理服务失败： log file error: open " + dir + "/helper.log: is a directory\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

// The API reports what the command line reports: a read that fails fails
// the change before any invocation, a "** Error" line with status 0 is a
// failure, status 14 names the administrator rights.
TEST_F(ServerE2ETest, ChangesFailRatherThanLoseSettingsOrHideTheToolsErrors) {
  ASSERT_EQ(machine_.Sim({"-setproxybypassdomains", "Wi-Fi", "corp.local", "10.0.0.0/8"}).status, 0);
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "1.2.3.4", "80"}).status, 0);
  ASSERT_EQ(machine_.Sim({"-setautoproxyurl", "Wi-Fi", "http://pac/p.pac"}).status, 0);
  ASSERT_EQ(machine_.Sim({"-setautoproxystate", "Wi-Fi", "off"}).status, 0);
  const std::string before = machine_.Settings("Wi-Fi");
  const std::string error = R"({"status":"error","message":")";
  const std::string read = "读取当前设置 networksetup [";
  const std::string invalid = "** Error: The parameters were not valid.";
  const struct {
    std::map<std::string, std::string> env;
    std::string route, body, reply;
  } cases[] = {
      {{{"NETWORKSETUP_SIM_FAIL", "-getproxybypassdomains"}}, "/proxy", R"({"device":"Wi-Fi","server":"5.6.7.8:81"})",
       error + read + "-getproxybypassdomains Wi-Fi] 时出错: exit status 4: " + invalid + "\"}\n200"},
      {{{"NETWORKSETUP_SIM_FAIL", "-getwebproxy"}, {"NETWORKSETUP_SIM_ERRORS", "current"}}, "/proxy",
       R"({"device":"Wi-Fi","bypass":"x.com"})", error + read + "-getwebproxy Wi-Fi] 时出错: " + invalid + "\"}\n200"},
      {{{"NETWORKSETUP_SIM_FAIL", "-getautoproxyurl:KILL"}}, "/pac", R"({"device":"Wi-Fi"})",
       error + read + "-getautoproxyurl Wi-Fi] 时出错: signal: killed\"}\n200"},
      {{{"NETWORKSETUP_SIM_FAIL", "-setautoproxyurl:0"}}, "/pac", R"({"device":"Wi-Fi","url":"http://x/"})",
       error + "执行 networksetup [-setautoproxyurl Wi-Fi http://x/] 时出错，服务 Wi-Fi: " + invalid + "\"}\n200"},
      {{{"NETWORKSETUP_SIM_ERRORS", "current"}}, "/disable", R"({"device":"Ghost"})",
       "<Ghost>"},
      {{{"NETWORKSETUP_SIM_ADMIN", "no"}}, "/disable", R"({"device":"Wi-Fi"})", "<admin>"},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.env) machine_.env()[k] = v;
    StartServer();
    machine_.ClearLog();
    const std::string reply = CurlBody({"-d", c.body, "http://localhost" + c.route});
    if (c.reply == "<Ghost>") {
      // The helper reads a service's settings to keep them before its first
      // change, so an unknown service fails at that read, exit status 0 and all.
      EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"status":"error","message":"读取当前设置 networksetup \[-get[a-z]+ Ghost\] )"
                                                     R"(时出错: \*\* Error: Unable to find item in network database\."\}\n200)")))
          << reply;
      // (Children of the case before may still be finishing: only Ghost's count.)
      for (const LogEntry& e : machine_.Log())
        EXPECT_FALSE(e.args[0].starts_with("-set") && e.args.size() > 1 && e.args[1] == "Ghost") << e.args[0];
    } else if (c.reply == "<admin>") {
      EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"status":"error","message":"执行 networksetup \[-set[a-z]+ Wi-Fi off\] )"
                                                     R"(时出错，服务 Wi-Fi: 修改代理设置需要管理员权限，请用 sudo 运行 corvane，)"
                                                     R"(或改用以 root 身份运行的 corvane server: exit status 14: )"
                                                     R"(\*\* Error: Command requires admin privileges\."\}\n200)")))
          << reply;
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    server_.reset();
    for (const auto& [k, v] : c.env) machine_.env().erase(k);
    // A read failed: nothing ran, and the user's settings are as they were.
    if (c.reply.find(read) != std::string::npos) {
      for (const LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << c.body << e.args[0];
      EXPECT_EQ(machine_.Settings("Wi-Fi"), before) << c.body;
    }
  }
}

// A missing URL is the one the service keeps, on or off; the bypass text
// is trimmed, empty elements dropped, and an empty list is the word Empty.
TEST_F(ServerE2ETest, ChangesFillAndCleanTheirValuesSoundly) {
  ASSERT_EQ(machine_.Sim({"-setautoproxyurl", "Wi-Fi", "http://pac/p.pac"}).status, 0);
  ASSERT_EQ(machine_.Sim({"-setautoproxystate", "Wi-Fi", "off"}).status, 0);
  StartServer();
  const struct {
    std::string route, body, reply;
    std::vector<std::string> invocation;  // one that must have run, or empty when none may
  } cases[] = {
      {"/pac", R"({"device":"Wi-Fi"})", "204", {"-setautoproxyurl", "Wi-Fi", "http://pac/p.pac"}},
      {"/pac", R"({"device":"Thunderbolt Bridge"})",
       R"({"status":"error","message":"未指定 PAC URL，服务 Thunderbolt Bridge 也没有已设置的 PAC URL"})"
       "\n200",
       {}},
      {"/proxy", R"({"device":"Wi-Fi","server":"h:1","bypass":"a,,b"})", "204",
       {"-setproxybypassdomains", "Wi-Fi", "a", "b"}},
      {"/proxy", R"({"device":"Thunderbolt Bridge","server":"h:1","bypass":" , "})", "204",
       {"-setproxybypassdomains", "Thunderbolt Bridge", "Empty"}},
      {"/proxy", R"({"device":"Thunderbolt Bridge","server":"h:1"})", "204",
       {"-setproxybypassdomains", "Thunderbolt Bridge", "Empty"}},
  };
  for (const auto& c : cases) {
    machine_.ClearLog();
    EXPECT_EQ(CurlBody({"-d", c.body, "http://localhost" + c.route}), c.reply) << c.body;
    const std::vector<LogEntry> log = machine_.Log();
    if (c.invocation.empty()) {
      for (const LogEntry& e : log) EXPECT_FALSE(e.args[0].starts_with("-set")) << c.body << e.args[0];
    } else {
      EXPECT_TRUE(std::ranges::any_of(log, [&](const LogEntry& e) { return e.args == c.invocation; })) << c.body;
    }
  }
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Thunderbolt Bridge"}).out,
            "There aren't any bypass domains set on Thunderbolt Bridge.\n");
}

// Texts from a request cannot forge a log entry or reveal a password: each
// change is one entry whose lines are the format's.
TEST_F(ServerE2ETest, LoggedTextsAreEscapedAndPasswordsHidden) {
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

TEST_F(ServerE2ETest, DisableWithoutBodyActsOnEveryService) {
  for (const char* service : {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"})
    ASSERT_EQ(machine_.Sim({"-setwebproxy", service, "10.0.0.1", "8080"}).status, 0);
  StartServer();
  machine_.ClearLog();
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/disable"}), "204");
  std::set<std::string> turned_off;
  for (const LogEntry& e : machine_.Log())
    if (e.args.size() == 3 && e.args[0] == "-setwebproxystate" && e.args[2] == "off")
      turned_off.insert(e.args[1]);
  EXPECT_EQ(turned_off, (std::set<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
  // The services kept first and the services changed come from one
  // listing, the first time (when their settings are read and kept) and
  // after.
  const auto listings = [this] {
    const std::vector<LogEntry> log = machine_.Log();
    return std::count_if(log.begin(), log.end(), [](const LogEntry& e) {
      return e.args == std::vector<std::string>{"-listnetworkserviceorder"};
    });
  };
  EXPECT_EQ(listings(), 1);
  machine_.ClearLog();
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/disable"}), "204");
  EXPECT_EQ(listings(), 1);
}

// A chunked request: the header, then each piece as a chunk, then the end.
std::string Chunked(const std::string& target, const std::vector<std::string>& pieces) {
  std::string out = "POST " + target +
                    " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (const std::string& piece : pieces) out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  return out + "0\r\n\r\n";
}

TEST_F(ServerE2ETest, ChunkedBodiesAreDecodedLikeDeclaredOnes) {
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

TEST_F(ServerE2ETest, RefusesFramingItCannotReadBeforeAnyHandlerRuns) {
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

TEST_F(ServerE2ETest, TextsWithANulByteRunNothing) {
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

TEST_F(ServerE2ETest, BodyDecodingRules) {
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

TEST_F(ServerE2ETest, RequestsOnDifferentConnectionsRunAtTheSameTime) {
  machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "1500";
  StartServer();
  machine_.ClearLog();
  auto change = [&](const std::string& device) {
    return std::async(std::launch::async, [this, device] {
      return CurlBody({"-d", R"({"device":")" + device + R"("})", "http://localhost/disable"});
    });
  };
  std::future<std::string> wifi = change("Wi-Fi");
  std::future<std::string> bridge = change("Thunderbolt Bridge");
  std::this_thread::sleep_for(300ms);
  // A slow change holds up no ping...
  EXPECT_EQ(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(wifi.wait_for(0s), std::future_status::timeout) << "the ping waited for the change";
  EXPECT_EQ(wifi.get(), "204");
  EXPECT_EQ(bridge.get(), "204");
  // ...and neither change waited for the other: their invocations overlap.
  int64_t wifi_start = INT64_MAX, wifi_end = 0, bridge_start = INT64_MAX, bridge_end = 0;
  for (const LogEntry& e : machine_.Log()) {
    if (e.args.size() < 2) continue;
    if (e.args[1] == "Wi-Fi")
      wifi_start = std::min(wifi_start, e.start), wifi_end = std::max(wifi_end, e.end);
    if (e.args[1] == "Thunderbolt Bridge")
      bridge_start = std::min(bridge_start, e.start), bridge_end = std::max(bridge_end, e.end);
  }
  EXPECT_LT(wifi_start, bridge_end);
  EXPECT_LT(bridge_start, wifi_end);
}

TEST_F(ServerE2ETest, SpeaksHttp1OnKeptConnections) {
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

TEST_F(ServerE2ETest, RefusesMalformedHttp) {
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

#if defined(__linux__)
long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User and system CPU time the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the parenthesised name: state is the 3rd, utime the 14th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(ServerE2ETest, ReadsAHugeBodyInBoundedMemory) {
  StartServer();
  const long before = RssKiB(server_->pid());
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

TEST_F(ServerE2ETest, RetriesAcceptWhenOutOfDescriptors) {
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
  const long ticks = CpuTicks(server_->pid());
  ASSERT_TRUE(server_->WaitForOutput("retrying in 1s")) << server_->ErrSoFar();
  std::this_thread::sleep_for(2s);
  const long used = CpuTicks(server_->pid()) - ticks;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK)) << "a second or more of CPU time while waiting";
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
#endif

// Hostile requests: each is refused before anything runs, and the server
// goes on serving the next client.
TEST_F(ServerE2ETest, TrailerFieldsOfAnySizeAreRefusedAlone) {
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
TEST_F(ServerE2ETest, UnicodeBlanksAroundChunkedRunNothing) {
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

// A daemon must outlive the reader of its log: with standard error a pipe
// whose reader has left, a change is made, answered and logged nowhere.
TEST_F(ServerE2ETest, KeepsServingAfterItsLogReaderHasGone) {
  const std::string fifo = machine_.dir() + "/log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "head -n1 <\"$2\" >\"$2.first\" & exec \"$0\" server -l \"$1\" 2>\"$2\"",
                               testing_support::CorvaneBinary(), sock_, fifo},
      machine_.env());
  std::string first;
  for (int i = 0; i < 100 && !first.ends_with('\n'); ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(fifo + ".first");
    std::getline(in, first, '\0');
  }
  ASSERT_NE(first.find("unix listening at: " + sock_), std::string::npos) << first;
  machine_.ClearLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CurlBody({"-d", R"({"device":"Wi-Fi"})", "http://localhost/disable"}), "204");
    EXPECT_EQ(CurlBody({"http://localhost/ping"}), kPong + "200");
  }
  EXPECT_FALSE(machine_.Log().empty());
  server_->Kill(SIGTERM);
  EXPECT_EQ(server_->Wait().signal, SIGTERM) << "the server had already ended";
}

#if defined(__linux__)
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

TEST_F(ServerE2ETest, ChunkExtensionAndTrailerFloodsAreRefusedInBoundedMemory) {
  StartServer();
  const long idle = RssKiB(server_->pid());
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
#endif

// Clients that keep connections idle are closed, longest idle first, when
// descriptors run short, so that they cannot lock a new client out.
TEST_F(ServerE2ETest, IdleClientsMakeRoomWhenDescriptorsRunShort) {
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
TEST_F(ServerE2ETest, StalledHeadsAreTimedOutAndStopNoOne) {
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

TEST_F(ServerE2ETest, ClientLeavingMidOperationDoesNotStopIt) {
  machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "500";
  StartServer();
  const int fd = Connect(sock_);
  const std::string request = "POST /disable HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  close(fd);
  // The first change also reads the settings it keeps: four rounds of
  // slowed invocations, on a machine that may be loaded.
  ASSERT_TRUE(server_->WaitForOutput("DisableProxy took:", 60s)) << server_->ErrSoFar();
  EXPECT_EQ(support::FirstReply(Exchange(sock_, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

TEST(ServerCommand, EmptyListenStartsNothing) {
  SimMachine machine;
  RunResult r = machine.Corvane({"server", "--listen", ""});
  EXPECT_EQ(r.out, "代理服务已启动\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ServerCommand, PrintsWhyItCouldNotStart) {
  SimMachine machine;
  std::ofstream(machine.dir() + "/file") << "x";
  std::filesystem::create_directories(machine.dir() + "/dir.sock");
  const std::string long_path = machine.dir() + "/" + std::string(120, 'x');
  const std::pair<std::string, std::string> cases[] = {
    {machine.dir() + "/dir.sock", "启动代理服务失败： unlink error: "},
    {long_path,
     "启动代理服务失败： unix listen error: listen unix " + long_path + ": bind: invalid argument\n"},
#if defined(__linux__)
    {"/proc/corvane-nope/x.sock",
     "启动代理服务失败： directory creation error: mkdir /proc/corvane-nope: no such file or directory\n"},
#endif
  };
  for (const auto& [path, want] : cases) {
    RunResult r = machine.Corvane({"server", "-l", path});
    EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ServerCommand, ASignalLeavesTheSocketAndTheNextStartReplacesIt) {
  SimMachine machine;
  const std::string sock = machine.dir() + "/helper.sock";
  {
    std::unique_ptr<Child> server = machine.StartCorvane({"server", "-l", sock});
    ASSERT_TRUE(server->WaitForOutput("unix listening at:"));
    server->Kill(SIGTERM);
    RunResult r = server->Wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "");
  }
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  std::unique_ptr<Child> server = machine.StartCorvane({"server", "-l", sock});
  ASSERT_TRUE(server->WaitForOutput("unix listening at:")) << server->OutSoFar();
  EXPECT_EQ(support::FirstReply(Exchange(sock, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

TEST(ServerCommand, ListensOnTheDefaultPathAndRelativePathsAsGiven) {
  SimMachine machine;
  const std::string default_path = "/tmp/ferrule-helper.sock";
  struct stat st;
  if (lstat(default_path.c_str(), &st) == 0 && Connect(default_path) >= 0)
    GTEST_SKIP() << "a helper already serves " << default_path;
  {
    std::unique_ptr<Child> server = machine.StartCorvane({"server"});
    ASSERT_TRUE(server->WaitForOutput("unix listening at: /tmp/ferrule-helper.sock\n")) << server->ErrSoFar();
    EXPECT_EQ(support::FirstReply(Exchange(default_path, "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
    EXPECT_EQ(server->OutSoFar(), "");
  }
  unlink(default_path.c_str());

  // A relative path is bound against the working directory and logged as given.
  std::unique_ptr<Child> server = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" server -l sub/rel.sock",
                               testing_support::CorvaneBinary(), machine.dir()},
      machine.env());
  ASSERT_TRUE(server->WaitForOutput("unix listening at: sub/rel.sock\n")) << server->ErrSoFar();
  EXPECT_EQ(support::FirstReply(Exchange(machine.dir() + "/sub/rel.sock", "GET /ping HTTP/1.0\r\n\r\n")).body, kPong);
}

// ---- Every service at a glance, and the user's own settings kept ----

const std::vector<std::string> kServices = {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"};

// What every -get form prints for every service: the settings as the user
// would see them on a Mac.
std::string GetForms(SimMachine& machine) {
  std::string out;
  for (const std::string& service : kServices)
    for (const char* form : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy", "-getproxybypassdomains",
                             "-getautoproxyurl", "-getproxyautodiscovery"})
      out += service + " " + form + "\n" + machine.Sim({form, service}).out;
  return out;
}

// Wi-Fi with settings of the user's own: a secure-web proxy on, a web proxy
// with a host but off, a SOCKS host off, two bypass domains, a PAC URL that
// is off, auto-discovery on.
void SetUsersOwnSettings(SimMachine& machine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-setsecurewebproxy", "Wi-Fi", "corp.example", "3128"},
           {"-setwebproxy", "Wi-Fi", "web.example", "8080"},
           {"-setwebproxystate", "Wi-Fi", "off"},
           {"-setsocksfirewallproxy", "Wi-Fi", "socks.example", "1080"},
           {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
           {"-setproxybypassdomains", "Wi-Fi", "corp.local", "10.0.0.0/8"},
           {"-setautoproxyurl", "Wi-Fi", "http://pac.example/p.pac"},
           {"-setautoproxystate", "Wi-Fi", "off"},
           {"-setproxyautodiscovery", "Wi-Fi", "on"}})
    ASSERT_EQ(machine.Sim(args).status, 0) << args[0];
}

std::string KeptFile(const SimMachine& machine) { return machine.dir() + "/state-dir/kept.json"; }

TEST_F(ServerE2ETest, ServicesAnswersWhatStatusAllPrintsCompact) {
  SetUsersOwnSettings(machine_);
  const RunResult all = machine_.Corvane({"status", "--all"});
  ASSERT_EQ(all.status, 0);
  const nlohmann::json printed = nlohmann::json::parse(all.out);
  EXPECT_EQ(printed["services"].size(), 3u);
  EXPECT_EQ(printed["services"][0].dump(),
            R"({"auto_discovery":true,"bypass":["corp.local","10.0.0.0/8"],"name":"Wi-Fi",)"
            R"("pac":{"enable":false,"url":"http://pac.example/p.pac"},)"
            R"("secure_web":{"authenticated":false,"enable":true,"host":"corp.example","port":3128},)"
            R"("socks":{"authenticated":false,"enable":false,"host":"socks.example","port":1080},)"
            R"("web":{"authenticated":false,"enable":false,"host":"web.example","port":8080}})");
  EXPECT_TRUE(all.out.starts_with("{\n  \"services\": [\n    {\n      \"name\": \"Wi-Fi\",\n")) << all.out;

  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  const support::HttpReply reply = support::FirstReply(Exchange(sock_, "GET /services HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(reply.headers.find("Content-Type: application/json\r\n"), std::string::npos);
  // The same members in the same order, compact, with one line feed.
  EXPECT_EQ(reply.body, nlohmann::ordered_json::parse(all.out).dump() + "\n");
  EXPECT_NE(LogWith("QueryAllServices took:").find("T QueryAllServices took: D\n"), std::string::npos);
}

TEST_F(ServerE2ETest, StatusAllReadsEveryServiceAtOnceAndReportsFailedReads) {
  // Each read takes long enough that starting all of them, even on a loaded
  // machine under a sanitizer, takes less.
  machine_.env()["NETWORKSETUP_SIM_DELAY_MS"] = "3000";
  machine_.env()["NETWORKSETUP_SIM_SLOW"] = "-listallnetworkservices:0";
  machine_.ClearLog();
  const RunResult all = machine_.Corvane({"status", "--all"});
  ASSERT_EQ(all.status, 0);
  // Every read of every service overlaps every other one.
  int64_t last_start = 0, first_end = INT64_MAX;
  int reads = 0;
  for (const LogEntry& e : machine_.Log()) {
    if (!e.args[0].starts_with("-get")) continue;
    ++reads;
    last_start = std::max(last_start, e.start);
    first_end = std::min(first_end, e.end);
  }
  EXPECT_EQ(reads, 18);
  EXPECT_LT(last_start, first_end) << "the reads ran one after another";

  // A failed read: the service carries the error as its last member, and
  // its other members as read.
  machine_.env().erase("NETWORKSETUP_SIM_DELAY_MS");
  machine_.env().erase("NETWORKSETUP_SIM_SLOW");
  machine_.env()["NETWORKSETUP_SIM_FAIL"] = "-getproxyautodiscovery";
  const nlohmann::ordered_json failed = nlohmann::ordered_json::parse(machine_.Corvane({"status", "--all"}).out);
  const auto& wifi = failed["services"][0];
  EXPECT_EQ(std::prev(wifi.end()).key(), "error");
  EXPECT_EQ(wifi["error"],
            "读取当前设置 networksetup [-getproxyautodiscovery Wi-Fi] 时出错: exit status 4: ** Error: The parameters were not valid.");
  EXPECT_EQ(wifi["web"]["port"], 0);
  // The listing failing is the command's failure.
  machine_.env()["NETWORKSETUP_SIM_FAIL"] = "-listallnetworkservices";
  EXPECT_TRUE(machine_.Corvane({"status", "--all"}).out.starts_with("查询代理设置失败： ")) << "listing";
}

TEST_F(ServerE2ETest, ProxyThenRestoreLeavesEveryGetFormAsItWas) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms(machine_);
  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890","bypass":"localhost"})", "http://localhost/proxy"}), "204");
  ASSERT_NE(GetForms(machine_), before);
  // Kept in a 0600 file in a 0700 folder.
  struct stat st;
  ASSERT_EQ(stat(KeptFile(machine_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((machine_.dir() + "/state-dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A later change does not overwrite what is kept.
  EXPECT_EQ(CurlBody({"-d", R"({"url":"http://127.0.0.1:7890/p.pac","device":"Wi-Fi"})", "http://localhost/pac"}),
            "204");

  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/restore"}), "204");
  EXPECT_EQ(GetForms(machine_), before);
  EXPECT_NE(access(KeptFile(machine_).c_str(), F_OK), 0) << "restored, and still kept";
  // Nothing kept: nothing runs.
  machine_.ClearLog();
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/restore"}), "204");
  EXPECT_TRUE(machine_.Log().empty());
}

TEST_F(ServerE2ETest, StatusAllThenRestoreFromTheCommandLine) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms(machine_);
  const std::string file = machine_.dir() + "/f";
  {
    const RunResult all = machine_.Corvane({"status", "--all"});
    std::ofstream(file) << all.out;
  }
  ASSERT_TRUE(machine_.Corvane({"proxy", "-s", "127.0.0.1:7890", "-b", "localhost"}).out.starts_with("代理设置成功"));
  ASSERT_TRUE(machine_.Corvane({"pac", "-u", "http://127.0.0.1/p.pac", "-d", "Wi-Fi"}).out.starts_with("PAC"));
  machine_.ClearLog();
  const RunResult restored = machine_.Corvane({"restore", file});
  EXPECT_TRUE(restored.out.starts_with("代理设置已恢复，耗时： ")) << restored.out;
  EXPECT_EQ(GetForms(machine_), before);
  // A kind that must end up off is turned off after the set that turns it on.
  int64_t web_set_end = 0, web_off_start = 0;
  bool cleared_with_empty = false;
  for (const LogEntry& e : machine_.Log()) {
    if (e.args[0] == "-setwebproxy" && e.args[1] == "Wi-Fi") web_set_end = e.end;
    if (e.args[0] == "-setwebproxystate" && e.args[1] == "Wi-Fi") web_off_start = e.start;
    if (e.args == std::vector<std::string>{"-setproxybypassdomains", "Thunderbolt Bridge", "Empty"})
      cleared_with_empty = true;
  }
  EXPECT_LE(web_set_end, web_off_start);
  EXPECT_TRUE(cleared_with_empty);
  // Restoring what is already there runs no change at all.
  machine_.ClearLog();
  EXPECT_TRUE(machine_.Corvane({"restore", "-"}, restored.out.empty() ? "" : [&] {
                std::ifstream in(file);
                return std::string(std::istreambuf_iterator<char>(in), {});
              }()).out.starts_with("代理设置已恢复"));
  for (const LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << e.args[0];
}

TEST_F(ServerE2ETest, RestoreReportsWhatItCannotRestoreAfterTheRest) {
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "10.0.0.1", "80"}).status, 0);
  const std::string snapshot = R"({"services":[{"name":"Gone","web":{"enable":false,"host":"","port":0,"authenticated":false},)"
      R"("secure_web":{"enable":false,"host":"","port":0,"authenticated":false},)"
      R"("socks":{"enable":false,"host":"","port":0,"authenticated":false},"bypass":[],)"
      R"("pac":{"enable":false,"url":""},"auto_discovery":false},)"
      R"({"name":"Wi-Fi","web":{"enable":true,"host":"corp.example","port":3128,"authenticated":true},)"
      R"("secure_web":{"enable":false,"host":"","port":0,"authenticated":false},)"
      R"("socks":{"enable":false,"host":"","port":0,"authenticated":false},"bypass":["a.example"],)"
      R"("pac":{"enable":false,"url":""},"auto_discovery":false}]})";
  const RunResult r = machine_.Corvane({"restore", "-"}, snapshot);
  EXPECT_EQ(r.out, "恢复代理设置失败： 以下设置未恢复：服务 Gone 已不存在，服务 Wi-Fi 的网页代理需要认证，密码无法恢复\n");
  EXPECT_EQ(machine_.Sim({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: corp.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Wi-Fi"}).out, "a.example\n");

  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  EXPECT_EQ(CurlBody({"-d", snapshot, "http://localhost/restore"}),
            R"({"status":"error","message":"以下设置未恢复：服务 Gone 已不存在，服务 Wi-Fi 的网页代理需要认证，密码无法恢复"})"
            "\n200");
}

// A restore's dependent steps stop at the first that fails: setting the PAC
// URL turns automatic configuration on, so the "off" that follows it must
// not run once the URL could not be set; the other services go on.
TEST_F(ServerE2ETest, RestoreStopsAServicesStepsAtTheFirstFailure) {
  for (const char* service : {"Wi-Fi", "USB 10/100/1000 LAN"})
    ASSERT_EQ(machine_.Sim({"-setautoproxyurl", service, "http://now.example/p.pac"}).status, 0);
  const auto service = [](const char* name) {
    return fmt::format(R"({{"name":"{}","web":{{"enable":false,"host":"","port":0,"authenticated":false}},)"
                       R"("secure_web":{{"enable":false,"host":"","port":0,"authenticated":false}},)"
                       R"("socks":{{"enable":false,"host":"","port":0,"authenticated":false}},"bypass":[],)"
                       R"("pac":{{"enable":false,"url":"http://old.example/p.pac"}},"auto_discovery":false}})",
                       name);
  };
  const std::string snapshot = R"({"services":[)" + service("Wi-Fi") + "]}";
  machine_.env()["NETWORKSETUP_SIM_FAIL"] = "-setautoproxyurl";
  machine_.ClearLog();
  const RunResult r = machine_.Corvane({"restore", "-"}, snapshot);
  EXPECT_TRUE(r.out.starts_with("恢复代理设置失败： 执行 networksetup [-setautoproxyurl Wi-Fi http://old.example/p.pac]"))
      << r.out;
  for (const LogEntry& e : machine_.Log()) EXPECT_NE(e.args.front(), "-setautoproxystate");

  // Without the failure both steps run, in order, on every service.
  machine_.env().erase("NETWORKSETUP_SIM_FAIL");
  machine_.ClearLog();
  const std::string both = R"({"services":[)" + service("Wi-Fi") + "," + service("USB 10/100/1000 LAN") + "]}";
  const RunResult restored = machine_.Corvane({"restore", "-"}, both);
  EXPECT_TRUE(restored.out.starts_with("代理设置已恢复，耗时：")) << restored.out;
  for (const char* name : {"Wi-Fi", "USB 10/100/1000 LAN"})
    EXPECT_EQ(machine_.Sim({"-getautoproxyurl", name}).out, "URL: http://old.example/p.pac\nEnabled: No\n");
}

TEST_F(ServerE2ETest, BadSnapshotsRunNothing) {
  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  machine_.ClearLog();
  const std::string kind = R"({"enable":false,"host":"","port":0,"authenticated":false})";
  const std::string service = R"({"name":"Wi-Fi","web":)" + kind + R"(,"secure_web":)" + kind + R"(,"socks":)" + kind +
                              R"(,"bypass":[],"pac":{"enable":false,"url":""},"auto_discovery":false})";
  const struct {
    std::string body, message;
  } cases[] = {
      {"[]", "无效的快照: the snapshot: unexpected array"},
      {R"({"services":{}})", "无效的快照: services: unexpected object"},
      {R"({"services":[)" + service + "," + service + "]}",
       R"(无效的快照: services[1].name: \"Wi-Fi\" is listed twice)"},
      {R"({"services":[{"name":"Wi-Fi"}]})", "无效的快照: services[0].web: missing"},
      {R"({"services":[)" + service.substr(0, service.size() - 1) + R"(,"auto_discovery":true}]})",
       "无效的快照: services[0].auto_discovery: given twice"},
      {R"({"services":[{"name":"Wi-Fi","web":{"enable":true,"host":"h","port":65536}}]})",
       "无效的快照: services[0].web.port: unexpected number"},
      {R"({"services":[{"name":"Wi-Fi","web":{"enable":true,"host":"h","port":80.5}}]})",
       "无效的快照: services[0].web.port: unexpected number"},
      {R"({"services":[{"name":"Wi-Fi","bypass":["a",null]}]})", "无效的快照: services[0].bypass[1]: unexpected null"},
      {R"({"services":[{"name":"Wi\u0000Fi"}]})", "无效的快照: services[0].name: a text holds a NUL character"},
      {R"({"services":[]} trailing)", "无效的快照: json: *"},
      {R"({"services":[)", "无效的快照: json: *"},
  };
  for (const auto& c : cases) {
    const std::string reply = CurlBody({"-d", c.body, "http://localhost/restore"});
    const std::string prefix = R"({"status":"error","message":")";
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(reply.starts_with(prefix + c.message.substr(0, c.message.size() - 1))) << c.body << "\n" << reply;
    } else {
      EXPECT_EQ(reply, prefix + c.message + "\"}\n200") << c.body;
    }
  }
  EXPECT_TRUE(machine_.Log().empty()) << "networksetup ran";
  // A mistyped restore_on_exit is the usual kind error.
  EXPECT_EQ(CurlBody({"-d", R"({"server":"1.2.3.4:5","restore_on_exit":"yes"})", "http://localhost/proxy"}),
            R"({"status":"error","message":"json: cannot unmarshal string into field \"restore_on_exit\" of type bool"})"
            "\n200");
  EXPECT_TRUE(machine_.Log().empty());
}

// What was there before the helper's first change comes back as it was,
// even when it is the very proxy the helper set: the ledger knows what the
// helper set, and guesses nothing.
TEST_F(ServerE2ETest, WhatWasThereBeforeComesBackAsItWas) {
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  EXPECT_EQ(CurlBody({"-d", R"({"server":"127.0.0.1:7890","bypass":"x","device":"Wi-Fi"})", "http://localhost/proxy"}),
            "204");
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/restore"}), "204");
  EXPECT_EQ(machine_.Sim({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Wi-Fi"}).out,
            "There aren't any bypass domains set on Wi-Fi.\n");
}

TEST_F(ServerE2ETest, ACorruptKeptFileIsSetAsideAndNeverRestored) {
  const std::string dir = machine_.dir() + "/state-dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(KeptFile(machine_)) << R"({"services":[{"name":"Wi-Fi","web":{"enable":true,)";
  StartServer({"--state-dir", dir});
  // What is wrong with it, never what it holds.
  EXPECT_NE(Log().find("T kept settings: cannot use " + KeptFile(machine_) + ": not JSON; set aside as " +
                       KeptFile(machine_) + ".bad-"),
            std::string::npos)
      << Log();
  EXPECT_NE(access(KeptFile(machine_).c_str(), F_OK), 0);
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    set_aside = set_aside || entry.path().filename().string().starts_with("kept.json.bad-");
  EXPECT_TRUE(set_aside);
  machine_.ClearLog();
  EXPECT_EQ(CurlBody({"-X", "POST", "http://localhost/restore"}), "204");
  EXPECT_TRUE(machine_.Log().empty());
}

// A client that asks for restore_on_exit and then stays until it is killed.
std::unique_ptr<Child> HoldingClient(SimMachine& machine, const std::string& sock) {
  const std::string script = R"(
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
body = b'{"server":"127.0.0.1:7890","bypass":"localhost","restore_on_exit":true}'
s.sendall(b"POST /proxy HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
print(s.recv(4096).split(b"\r\n")[0].decode(), flush=True)
time.sleep(600)
)";
  return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-c", script, sock}, machine.env());
}

// Waits up to `limit` for the -get forms to print `want`.
bool FormsBecome(SimMachine& machine, const std::string& want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (GetForms(machine) == want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(ServerE2ETest, AKilledClientsSettingsEndWithIt) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms(machine_);
  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  std::unique_ptr<Child> client = HoldingClient(machine_, sock_);
  ASSERT_TRUE(client->WaitForOutput("HTTP/1.1 204 No Content", 60s)) << client->ErrSoFar() << Log();
  ASSERT_NE(GetForms(machine_), before);
  const std::string kept = [&] {
    std::ifstream in(KeptFile(machine_));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(kept.find(fmt::format(R"("pid":{},"start":")", client->pid())), std::string::npos) << kept;

  client->Kill(SIGKILL);
  // Within 2 s on an idle machine (measured by hand, not asserted: timing
  // is not a test's business); the log entry says it was the client's end.
  EXPECT_TRUE(FormsBecome(machine_, before, 60s));
  EXPECT_NE(LogWith("restore_on_exit:").find(fmt::format("T restore_on_exit: process {} ended; RestoreSnapshot took: D\n",
                                                         client->pid())),
            std::string::npos)
      << Log();
}

TEST_F(ServerE2ETest, AHoldWhoseProcessEndedWhileTheServerWasDownIsRestoredBeforeServing) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms(machine_);
  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  std::unique_ptr<Child> client = HoldingClient(machine_, sock_);
  ASSERT_TRUE(client->WaitForOutput("HTTP/1.1 204 No Content", 60s)) << client->ErrSoFar() << Log();
  server_->Kill(SIGKILL);
  server_->Wait();
  client->Kill(SIGKILL);
  client->Wait();
  ASSERT_NE(GetForms(machine_), before);

  StartServer({"--state-dir", machine_.dir() + "/state-dir"});
  // Restored, and logged, before the server listened.
  EXPECT_EQ(GetForms(machine_), before);
  const std::string log = Log();
  const size_t restored = log.find(
      fmt::format("T restore_on_exit: process {} ended while the helper was not running; RestoreSnapshot took: D\n",
                  client->pid()));
  EXPECT_NE(restored, std::string::npos) << log;
  EXPECT_LT(restored, log.find("unix listening at:"));
}

}  // namespace
