// Changes through the server: what reaches networksetup, what a failure
// leaves of the user's settings, and changes that run side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/http_reply.h"

namespace {

using namespace std::chrono_literals;
using support::Connect;
using support::Exchange;
using support::kPong;
using support::LogEntry;

class ServerChangesTest : public support::ServerTest {};

// The API reports what the command line reports: a read that fails fails
// the change before any invocation, a "** Error" line with status 0 is a
// failure, status 14 names the administrator rights.
TEST_F(ServerChangesTest, ChangesFailRatherThanLoseSettingsOrHideTheToolsErrors) {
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
TEST_F(ServerChangesTest, ChangesFillAndCleanTheirValuesSoundly) {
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

TEST_F(ServerChangesTest, DisableWithoutBodyActsOnEveryService) {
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

TEST_F(ServerChangesTest, RequestsOnDifferentConnectionsRunAtTheSameTime) {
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

TEST_F(ServerChangesTest, ClientLeavingMidOperationDoesNotStopIt) {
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

}  // namespace
