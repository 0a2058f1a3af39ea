// Every service at a glance, and the user's own settings kept and brought
// back: status --all, /services, /restore, the kept file and the holds of
// clients that asked for restore_on_exit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "holds_fixture.h"
#include "support/file_text.h"
#include "support/http_reply.h"

namespace {

using namespace std::chrono_literals;
using support::Child;
using support::Exchange;
using support::FileText;
using support::LogEntry;
using support::RunResult;
using support::SimMachine;

const std::vector<std::string> kServices = {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"};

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

// The helper with its ledger in a folder of the machine (the holds'
// fixture), and the -get forms of every service.
class ServerRestoreTest : public support::HoldsTest {
 protected:
  // What every -get form prints for every service: the settings as the
  // user would see them on a Mac.
  std::string GetForms() {
    std::string out;
    for (const std::string& service : kServices)
      for (const char* form : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy",
                               "-getproxybypassdomains", "-getautoproxyurl", "-getproxyautodiscovery"})
        out += service + " " + form + "\n" + machine_.Sim({form, service}).out;
    return out;
  }

  // The user's own settings, kept in before_, then the server and a client
  // holding a proxy over them with restore_on_exit.
  std::unique_ptr<Child> HoldOverTheUsersOwn() {
    SetUsersOwnSettings(machine_);
    before_ = GetForms();
    StartServer();
    return Hold(R"({"server":"127.0.0.1:7890","bypass":"localhost","restore_on_exit":true})");
  }

  std::string before_;
};

TEST_F(ServerRestoreTest, ServicesAnswersWhatStatusAllPrintsCompact) {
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

  StartServer();
  const support::HttpReply reply = support::FirstReply(Exchange(sock_, "GET /services HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(reply.headers.find("Content-Type: application/json\r\n"), std::string::npos);
  // The same members in the same order, compact, with one line feed.
  EXPECT_EQ(reply.body, nlohmann::ordered_json::parse(all.out).dump() + "\n");
  EXPECT_NE(LogWith("QueryAllServices took:").find("T QueryAllServices took: D\n"), std::string::npos);
}

TEST_F(ServerRestoreTest, StatusAllReadsEveryServiceAtOnceAndReportsFailedReads) {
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

TEST_F(ServerRestoreTest, ProxyThenRestoreLeavesEveryGetFormAsItWas) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms();
  StartServer();
  EXPECT_EQ(Send("/proxy", R"({"server":"127.0.0.1:7890","bypass":"localhost"})"), "204");
  ASSERT_NE(GetForms(), before);
  // Kept in a 0600 file in a 0700 folder.
  struct stat st;
  ASSERT_EQ(stat(KeptFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A later change does not overwrite what is kept.
  EXPECT_EQ(Send("/pac", R"({"url":"http://127.0.0.1:7890/p.pac","device":"Wi-Fi"})"), "204");

  EXPECT_EQ(Send("/restore", ""), "204");
  EXPECT_EQ(GetForms(), before);
  EXPECT_FALSE(KeptFileExists()) << "restored, and still kept";
  // Nothing kept: nothing runs.
  machine_.ClearLog();
  EXPECT_EQ(Send("/restore", ""), "204");
  EXPECT_TRUE(machine_.Log().empty());
}

TEST_F(ServerRestoreTest, StatusAllThenRestoreFromTheCommandLine) {
  SetUsersOwnSettings(machine_);
  const std::string before = GetForms();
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
  EXPECT_EQ(GetForms(), before);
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
  EXPECT_TRUE(
      machine_.Corvane({"restore", "-"}, restored.out.empty() ? "" : FileText(file)).out.starts_with("代理设置已恢复"));
  for (const LogEntry& e : machine_.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << e.args[0];
}

TEST_F(ServerRestoreTest, RestoreReportsWhatItCannotRestoreAfterTheRest) {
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
  EXPECT_EQ(Web(), WebOf("corp.example", 3128));
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Wi-Fi"}).out, "a.example\n");

  StartServer();
  EXPECT_EQ(Send("/restore", snapshot),
            R"({"status":"error","message":"以下设置未恢复：服务 Gone 已不存在，服务 Wi-Fi 的网页代理需要认证，密码无法恢复"})"
            "\n200");
}

// A restore's dependent steps stop at the first that fails: setting the PAC
// URL turns automatic configuration on, so the "off" that follows it must
// not run once the URL could not be set; the other services go on.
TEST_F(ServerRestoreTest, RestoreStopsAServicesStepsAtTheFirstFailure) {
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

TEST_F(ServerRestoreTest, BadSnapshotsRunNothing) {
  StartServer();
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
    const std::string reply = Send("/restore", c.body);
    const std::string prefix = R"({"status":"error","message":")";
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(reply.starts_with(prefix + c.message.substr(0, c.message.size() - 1))) << c.body << "\n" << reply;
    } else {
      EXPECT_EQ(reply, prefix + c.message + "\"}\n200") << c.body;
    }
  }
  EXPECT_TRUE(machine_.Log().empty()) << "networksetup ran";
  // A mistyped restore_on_exit is the usual kind error.
  EXPECT_EQ(Send("/proxy", R"({"server":"1.2.3.4:5","restore_on_exit":"yes"})"),
            R"({"status":"error","message":"json: cannot unmarshal string into field \"restore_on_exit\" of type bool"})"
            "\n200");
  EXPECT_TRUE(machine_.Log().empty());
}

// What was there before the helper's first change comes back as it was,
// even when it is the very proxy the helper set: the ledger knows what the
// helper set, and guesses nothing.
TEST_F(ServerRestoreTest, WhatWasThereBeforeComesBackAsItWas) {
  ASSERT_EQ(machine_.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  StartServer();
  EXPECT_EQ(Send("/proxy", R"({"server":"127.0.0.1:7890","bypass":"x","device":"Wi-Fi"})"), "204");
  EXPECT_EQ(Send("/restore", ""), "204");
  EXPECT_EQ(Web(), WebOf("127.0.0.1", 7890));
  EXPECT_EQ(machine_.Sim({"-getproxybypassdomains", "Wi-Fi"}).out,
            "There aren't any bypass domains set on Wi-Fi.\n");
}

TEST_F(ServerRestoreTest, ACorruptKeptFileIsSetAsideAndNeverRestored) {
  ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  std::ofstream(KeptFile()) << R"({"services":[{"name":"Wi-Fi","web":{"enable":true,)";
  StartServer();
  // What is wrong with it, never what it holds.
  EXPECT_NE(Log().find("T kept settings: cannot use " + KeptFile() + ": not JSON; set aside as " + KeptFile() +
                       ".bad-"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(KeptFileExists());
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(state_))
    set_aside = set_aside || entry.path().filename().string().starts_with("kept.json.bad-");
  EXPECT_TRUE(set_aside);
  machine_.ClearLog();
  EXPECT_EQ(Send("/restore", ""), "204");
  EXPECT_TRUE(machine_.Log().empty());
}

TEST_F(ServerRestoreTest, AKilledClientsSettingsEndWithIt) {
  std::unique_ptr<Child> client = HoldOverTheUsersOwn();
  ASSERT_TRUE(client->WaitForOutput("HTTP/1.1 204 No Content", 60s)) << client->ErrSoFar() << Log();
  ASSERT_NE(GetForms(), before_);
  const std::string kept = FileText(KeptFile());
  const pid_t pid = client->pid();
  EXPECT_NE(kept.find(fmt::format(R"("pid":{},"start":")", pid)), std::string::npos) << kept;

  // Within 2 s on an idle machine (measured by hand, not asserted: timing
  // is not a test's business); the log entry says it was the client's end.
  End(client);
  EXPECT_TRUE(Becomes([&] { return GetForms(); }, before_));
  EXPECT_NE(LogWith("restore_on_exit:").find(
                fmt::format("T restore_on_exit: process {} ended; RestoreSnapshot took: D\n", pid)),
            std::string::npos)
      << Log();
}

TEST_F(ServerRestoreTest, AHoldWhoseProcessEndedWhileTheServerWasDownIsRestoredBeforeServing) {
  std::unique_ptr<Child> client = HoldOverTheUsersOwn();
  ASSERT_TRUE(client->WaitForOutput("HTTP/1.1 204 No Content", 60s)) << client->ErrSoFar() << Log();
  server_->Kill(SIGKILL);
  server_->Wait();
  client->Kill(SIGKILL);
  client->Wait();
  ASSERT_NE(GetForms(), before_);

  StartServer();
  // Restored, and logged, before the server listened.
  EXPECT_EQ(GetForms(), before_);
  const std::string log = Log();
  const size_t restored = log.find(
      fmt::format("T restore_on_exit: process {} ended while the helper was not running; RestoreSnapshot took: D\n",
                  client->pid()));
  EXPECT_NE(restored, std::string::npos) << log;
  EXPECT_LT(restored, log.find("unix listening at:"));
}

}  // namespace
