// The engine run in-process against a stand-in networksetup on PATH: small
// scripted tools for the parsing cases, and the simulator for whole
// operations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/corvane.h"
#include "engine/runner.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A scripted networksetup: each option prints the bytes given for it and
// exits with the status given for it (0 by default).
class FakeTool {
 public:
  FakeTool() {
    WriteFile(dir_.path() / "networksetup",
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$d/calls\"\n"
              "[ -f \"$d/out$1\" ] && cat \"$d/out$1\"\n"
              "[ -f \"$d/status$1\" ] && exit $(cat \"$d/status$1\")\n"
              "exit 0\n");
    chmod((dir_.path() / "networksetup").c_str(), 0755);
    env_.Set("PATH", dir_.path().string() + ":/usr/bin:/bin");
  }
  void Print(const std::string& option, const std::string& output) { WriteFile(dir_.path() / ("out" + option), output); }
  void Exit(const std::string& option, int status) {
    WriteFile(dir_.path() / ("status" + option), std::to_string(status));
  }
  std::vector<std::string> Calls() const {
    std::ifstream in(dir_.path() / "calls");
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

const std::string kOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(2) USB 10/100/1000 LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n\n";

const std::string kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

std::string Json(const ProxyConfig& c) { return ToJson(c, JsonWriter::Style::kCompact); }

TEST(Helpers, CleanFormatAndParse) {
  EXPECT_EQ(cleanOutput(" '[::1]' \n"), "::1");
  // The quote set goes first, so white space shields what stands inside it.
  EXPECT_EQ(cleanOutput("\t\"host\"\r"), "\"host\"");
  EXPECT_EQ(cleanOutput("\"\t'x'"), "'x");
  EXPECT_EQ(FormatServer("[::1]", "7890"), "::1:7890");
  EXPECT_EQ(FormatServer("'127.0.0.1'", " \"7890\" "), "127.0.0.1:7890");
  EXPECT_EQ(FormatServer("host", "0"), "");
  EXPECT_EQ(FormatServer("host", " 0 "), "");
  EXPECT_EQ(FormatServer("host", "00"), "host:00");
  EXPECT_EQ(FormatServer("", "80"), "");
  EXPECT_EQ(FormatServer("h", "[]"), "");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParseServerString(""), P());
  EXPECT_EQ(ParseServerString("nocolon"), P());
  EXPECT_EQ(ParseServerString("a:b:c"), P("a:b", "c"));
  EXPECT_EQ(ParseServerString("[::1]:7890"), P("[::1]", "7890"));
  EXPECT_EQ(ParseServerString("host:"), P("host", ""));
  EXPECT_EQ(ParseServerString(":80"), P("", "80"));
  EXPECT_EQ(ParseServerString("http://h:1"), P("http://h", "1"));
}

// A run succeeds only with exit status 0 and no "** Error" line; the error
// carries the process facility's text and the tool's line.
TEST(ToolOutput, JudgesARunByItsStatusAndItsErrorLines) {
  const auto exitError = [](const char* text) -> Status { return text ? Status(Fail(text)) : Status(); };
  const struct {
    std::string output;
    int status;
    const char* exited;  // the process facility's error, or none
    const char* want;    // the judged error, or none
  } cases[] = {
      {"", 0, nullptr, nullptr},
      {"Enabled: Yes\nError text that is not the tool's\n", 0, nullptr, nullptr},
      {"** Error: Unable to find item in network database.\n", 0, nullptr,
       "** Error: Unable to find item in network database."},
      {"Ghost is not a recognized network service.\r\n  ** Error: The parameters were not valid.\r\n", 0, nullptr,
       "** Error: The parameters were not valid."},
      {"** Error: The parameters were not valid.\n", 4, "exit status 4",
       "exit status 4: ** Error: The parameters were not valid."},
      {"", 4, "exit status 4", "exit status 4"},
      {"", -1, "signal: killed", "signal: killed"},
      {"** Error: Command requires admin privileges.\n", 14, "exit status 14",
       "修改代理设置需要管理员权限，请用 sudo 运行 corvane，或改用以 root 身份运行的 corvane server: exit status 14: "
       "** Error: Command requires admin privileges."},
  };
  for (const auto& c : cases) {
    Status judged = JudgeToolRun(c.output, c.status, exitError(c.exited));
    if (!c.want) {
      EXPECT_TRUE(judged) << c.output;
    } else {
      ASSERT_FALSE(judged) << c.output;
      EXPECT_EQ(judged.error().text(), c.want);
    }
  }
}

TEST(ToolOutput, StoredPacUrlAndBypassValues) {
  EXPECT_EQ(ParseStoredPacUrl("URL: http://x/p.pac\nEnabled: No\n"), "http://x/p.pac");
  EXPECT_EQ(ParseStoredPacUrl("URL: (null)\nEnabled: No\n"), "");
  EXPECT_EQ(ParseStoredPacUrl("Enabled: No\n"), "");
  using V = std::vector<std::string>;
  EXPECT_EQ(BypassValues("a,,b"), (V{"a", "b"}));
  EXPECT_EQ(BypassValues(" a.com ,\t*.local\u3000, 10.0.0.0/8"), (V{"a.com", "*.local", "10.0.0.0/8"}));
  EXPECT_EQ(BypassValues(""), (V{"Empty"}));
  EXPECT_EQ(BypassValues(" , ,"), (V{"Empty"}));
}

TEST(Json, AllOffRecordIndented) {
  std::string want =
      "{\n  \"proxy\": {\n    \"enable\": false,\n    \"same_for_all\": false,\n    \"servers\": {},\n"
      "    \"bypass\": \"\"\n  },\n  \"pac\": {\n    \"enable\": false,\n    \"url\": \"\"\n  }\n}";
  EXPECT_EQ(ToJson(ProxyConfig{}, JsonWriter::Style::kIndented), want);
  ProxyConfig c;
  c.Proxy.Servers = {{"socks_server", "s:1"}, {"http_server", "h:1"}, {"https_server", "t:1"}};
  c.PAC.URL = "http://x/?a=1&b=<2>";
  EXPECT_EQ(Json(c),
            R"({"proxy":{"enable":false,"same_for_all":false,"servers":{"http_server":"h:1","https_server":"t:1",)"
            R"("socks_server":"s:1"},"bypass":""},"pac":{"enable":false,"url":"http://x/?a=1\u0026b=\u003c2\u003e"}})");
}

TEST(Query, ReadsEachKindAndCleansAddresses) {
  FakeTool tool;
  tool.Print("-getwebproxy", "Enabled: Yes\nServer: '[::1]'\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  // Not enabled: its address is ignored.
  tool.Print("-getsecurewebproxy", "Enabled: No\nServer: 10.0.0.1\nPort: 443\n");
  // Enabled but no usable port; the second server line wins.
  tool.Print("-getsocksfirewallproxy", "Enabled: Yes\nServer: a\nServer: b\nPort: 0\n");
  tool.Print("-getautoproxyurl", "URL: http://pac/x.pac?a&b \nEnabled: Yes\n");
  tool.Print("-getproxybypassdomains", "  *.local\n169.254/16\n\nlocalhost\n");
  Result<ProxyConfig> c = QueryProxySettings("Wi-Fi", false);
  ASSERT_TRUE(c);
  EXPECT_EQ(Json(*c),
            R"({"proxy":{"enable":true,"same_for_all":false,"servers":{"http_server":"::1:7890"},)"
            R"("bypass":"*.local,169.254/16,,localhost"},"pac":{"enable":true,"url":"http://pac/x.pac?a\u0026b "}})");
  EXPECT_EQ(tool.Calls(), (std::vector<std::string>{"-getautoproxyurl Wi-Fi", "-getwebproxy Wi-Fi",
                                                    "-getsecurewebproxy Wi-Fi", "-getsocksfirewallproxy Wi-Fi",
                                                    "-getproxybypassdomains Wi-Fi"}));
}

TEST(Query, OddOutputs) {
  const struct {
    const char* name;
    std::map<std::string, std::string> outputs;
    std::map<std::string, int> statuses;
    const char* want;
  } cases[] = {
      {"every run fails", {{"-getwebproxy", "Enabled: Yes\nServer: h\nPort: 1\n"}},
       {{"-getautoproxyurl", 1}, {"-getwebproxy", 1}, {"-getsecurewebproxy", 1},
        {"-getsocksfirewallproxy", 1}, {"-getproxybypassdomains", 1}},
       R"({"proxy":{"enable":false,"same_for_all":false,"servers":{},"bypass":""},"pac":{"enable":false,"url":""}})"},
      {"pac on without url, enabled inside a line, proxy enabled only mid-line",
       {{"-getautoproxyurl", "xx Enabled: Yes\n"}, {"-getwebproxy", "Status Enabled: Yes\nServer: h\nPort: 1\n"}},
       {},
       R"({"proxy":{"enable":false,"same_for_all":false,"servers":{},"bypass":""},"pac":{"enable":true,"url":""}})"},
      {"url read only when enabled",
       {{"-getautoproxyurl", "URL: http://x\nEnabled: No\n"}},
       {},
       R"({"proxy":{"enable":false,"same_for_all":false,"servers":{},"bypass":""},"pac":{"enable":false,"url":""}})"},
      {"enabled with empty server",
       {{"-getsecurewebproxy", "Enabled: Yes\nServer: \nPort: 8080\n"}},
       {},
       R"({"proxy":{"enable":true,"same_for_all":false,"servers":{},"bypass":""},"pac":{"enable":false,"url":""}})"},
      {"bypass message for the service is no domain",
       {{"-getproxybypassdomains", "There aren't any bypass domains set on Wi-Fi.\n"}},
       {},
       R"({"proxy":{"enable":false,"same_for_all":false,"servers":{},"bypass":""},"pac":{"enable":false,"url":""}})"},
      {"binary bytes",
       {{"-getwebproxy", "Enabled: Yes\nServer: \xff\x00h\nPort: 1\x01\n"s},
        {"-getproxybypassdomains", "\xfe\n"}},
       {},
       R"({"proxy":{"enable":true,"same_for_all":false,"servers":{"http_server":"\ufffd\u0000h:1\u0001"},)"
       R"("bypass":"\ufffd"},"pac":{"enable":false,"url":""}})"},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    for (const auto& [option, out] : c.outputs) tool.Print(option, out);
    for (const auto& [option, status] : c.statuses) tool.Exit(option, status);
    Result<ProxyConfig> got = QueryProxySettings("Wi-Fi", false);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Json(*got), c.want) << c.name;
  }
}

TEST(Discovery, ErrorsAndParsing) {
  auto noInterfaces = [] { return Result<InterfaceSnapshot>(std::unexpected(Error("boom"))); };
  {
    FakeTool tool;
    Result<std::vector<std::string>> r = getNetworkServices(true, noInterfaces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "无法获取网络接口: boom");
    EXPECT_TRUE(tool.Calls().empty());  // the tool is not run
  }
  const struct {
    const char* name;
    std::string output;
    int status;
    std::vector<std::string> want;
    const char* error;
  } cases[] = {
      {"listing", kOrder, 0, {"Wi-Fi", "USB 10/100/1000 LAN"}, nullptr},
      {"fails", kOrder, 4, {}, "无法执行 networksetup 命令: exit status 4"},
      {"empty", "", 0, {}, "networksetup 命令没有输出"},
      {"only a line feed", "\n", 0, {}, "未找到活跃的网络服务"},
      {"line too long", "(1) A\n" + std::string(65536, 'x') + "\n", 0, {}, "扫描输出时出错: token too long"},
      {"longest line", "(1) A\n" + std::string(65535, 'x'), 0, {"A"}, nullptr},
      {"crlf, blank name, last line, twins, no digits",
       "(x) Nope\r\n(1)   \r\n(Device: en0)\r\n(2) B\n(3) Lost\n(10)\tC \u3000\n", 0, {"", "B", "C"}, nullptr},
      {"binary", "(1) \xff\x00z\n(Device: \xfe)\n"s, 0, {"\xff\x00z"s}, nullptr},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    tool.Print("-listnetworkserviceorder", c.output);
    if (c.status) tool.Exit("-listnetworkserviceorder", c.status);
    Result<std::vector<std::string>> r = getNetworkServices(false);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST(Discovery, MissingTool) {
  ScopedEnv env;
  env.Set("PATH", "/nonexistent");
  Result<std::vector<std::string>> r = getNetworkServices(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "无法执行 networksetup 命令: exec: \"networksetup\": executable file not found in $PATH");
}

TEST(Discovery, OnlyActiveUsesTheSnapshot) {
  FakeTool tool;
  tool.Print("-listnetworkserviceorder",
             "(1) Up\n(Hardware Port: x, Device: en0)\n"
             "(2) NotRunning\n(Hardware Port: x, Device: en1)\n"
             "(3) NoAddress\n(Hardware Port: x, Device: en2)\n"
             "(4) VPN\n(Hardware Port: L2TP, Device: )\n"
             "(5) Paren\n(Hardware Port: x, Device: en3)\n"
             "(6) Last\n");
  auto snapshot = [](InterfaceSnapshot s) { return [s] { return Result<InterfaceSnapshot>(s); }; };
  InterfaceSnapshot all = {{"en0", true, true, 1}, {"en1", true, false, 2}, {"en2", true, true, 0},
                           {"en3", true, true, 1}, {"", true, true, 1}};
  Result<std::vector<std::string>> r = getNetworkServices(true, snapshot(all));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"Up", "Paren"}));
  r = getNetworkServices(false, snapshot(all));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 6u);
  r = getNetworkServices(true, snapshot({{"en1", true, false, 1}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未找到活跃的网络服务");
}

TEST(Runner, RefusesAnArgumentWithANulByteRatherThanCutIt) {
  // However a NUL byte got into a service name or value (the operations
  // refuse one in their own texts), the tool never sees the text cut short.
  FakeTool tool;
  const std::string service = "Wi-Fi\0Ghost"s;
  auto lists = [](std::vector<ArgumentList> l) { return std::make_shared<const std::vector<ArgumentList>>(l); };
  Status status = execNetworksetupConcurrent(service, lists({{"-setwebproxystate", "off"}}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().ends_with("/networksetup: invalid argument")) << status.error().text();
  status = execForServices({"Wi-Fi"}, lists({{"-setautoproxyurl", "http://h/\0x"s}}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(tool.Calls().empty());
}

}  // namespace
}  // namespace corvane
