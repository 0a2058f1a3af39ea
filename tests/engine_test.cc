// The engine run in-process: a scripted runner for the parsing cases, and
// the real runner where starting children is what is tested.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/platform.h"
#include "engine/proxy_address.h"
#include "engine/proxy_config.h"
#include "engine/command_runner.h"
#include "engine/read.h"
#include "engine/tool_output.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // The earlier value is recorded the first time a name is set and not again, so setting PATH
  // twice in one test still brings back what stood there before the test.
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied before setenv below runs, since that call may invalidate the pointer
      // getenv returned. An absent variable is kept as nullopt, which is distinct from a variable
      // set to the empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that was absent is removed rather than set to "", because programs can treat an
  // empty variable and a missing one differently.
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
  // mkdtemp writes the chosen letters over the six X's in place, so it needs a writable buffer of
  // its own; a string literal would not do.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // Removal is recursive, so files a test or its script wrote there go too. The object has to
  // outlive whatever still uses the directory.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content) {
  // The stream is a temporary and closes at the end of this statement, so the content is written
  // out before a caller marks the file executable and runs it.
  std::ofstream(path, std::ios::binary) << content;
}

// A scripted networksetup in-process: each option prints the bytes given
// for it and exits with the status given for it (0 by default), judged as
// the real runner judges a child.
class ScriptedRunner : public CommandRunner {
 public:
  // Chains run one after another on the calling thread, and the RunUntil argument is ignored: a
  // failed chain does not keep the later ones from running. Inside a chain the first failure ends
  // it, so `outputs` holds just the results of the invocations before it.
  RunOutcome Run(const std::vector<InvocationChain>& chains, RunUntil) override {
    RunOutcome out;
    for (std::size_t i = 0; i < chains.size(); ++i) {
      ChainOutcome done;
      for (const Invocation& args : chains[i]) {
        // Recorded before the result is judged, so failed invocations show up in Calls() as well.
        calls_.push_back(Joined(args));
        // Lookup is by the option alone, so the same answer serves whichever service is named. An
        // option that was not scripted gets a default entry here and below: no output and status
        // 0, which counts as a successful run.
        const std::string& output = outputs_[args.front()];
        const int status = statuses_[args.front()];
        // This is the wording the expectations have for a real child's exit, so status 4 gives
        // "exit status 4", and the text in front of the tool's own line is the same from either
        // runner.
        const Status exited = status == 0 ? Status() : Fail("exit status " + std::to_string(status));
        if (Status judged = JudgeToolRun(output, status, exited); !judged) {
          done.failure = judged.error();
          if (!out.first_failed) out.first_failed = i;
          break;
        }
        done.outputs.push_back(output);
      }
      out.chains.push_back(std::move(done));
    }
    return out;
  }
  void Print(const std::string& option, const std::string& output) { outputs_[option] = output; }
  void Exit(const std::string& option, int status) { statuses_[option] = status; }
  // The invocations so far, each as its arguments joined by blanks, sorted:
  // reads run at once, in no order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> sorted = calls_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  // {"-getwebproxy", "Wi-Fi"} becomes "-getwebproxy Wi-Fi". Blanks inside an argument look the
  // same as the separators, which is enough for comparing whole lines.
  static std::string Joined(const Invocation& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
  }
  std::map<std::string, std::string> outputs_;
  std::map<std::string, int> statuses_;
  std::vector<std::string> calls_;
};

// An engine over a scripted runner, and no interfaces unless given.
struct Scripted {
  // Has to be declared before `engine`, whose initializer uses it; members are initialized in
  // order of declaration. The runner is shared, so answers scripted after construction reach the
  // engine.
  std::shared_ptr<ScriptedRunner> tool = std::make_shared<ScriptedRunner>();
  Engine engine{tool, [] { return Result<InterfaceSnapshot>(InterfaceSnapshot{}); }};
  // Lets a test write tool->Print(...) to script the runner and tool.engine to reach the engine,
  // both on one object.
  ScriptedRunner* operator->() { return tool.get(); }
};

// The legend in the first line also contains parentheses but does not begin with a number in them,
// so it must not be taken for a service. Each service takes two lines: its name, then its port and
// device.
const std::string kOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(2) USB 10/100/1000 LAN\n(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n\n";

const std::string kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

std::string Json(const ProxyConfig& c) { return ToJson(c, JsonWriter::Style::kCompact); }

TEST(Helpers, CleanFormatAndParse) {
  // Blanks, quotes, brackets and the line feed all go in the first trim here. Tab and carriage
  // return are left to the white-space trim that follows it.
  EXPECT_EQ(cleanOutput(" '[::1]' \n"), "::1");
  // The quote set goes first, so white space shields what stands inside it.
  EXPECT_EQ(cleanOutput("\t\"host\"\r"), "\"host\"");
  // The first trim takes the leading double quote and the trailing single quote and stops at the
  // tab. The second drops the tab, and the quote it had covered stays.
  EXPECT_EQ(cleanOutput("\"\t'x'"), "'x");
  // An IPv6 address loses its brackets, so in "::1:7890" the port is what follows the last colon.
  EXPECT_EQ(FormatServer("[::1]", "7890"), "::1:7890");
  EXPECT_EQ(FormatServer("'127.0.0.1'", " \"7890\" "), "127.0.0.1:7890");
  // Port 0 stands for no server and gives an empty result. The comparison is on the cleaned text,
  // not on a number: " 0 " counts as 0, while "00" is kept.
  EXPECT_EQ(FormatServer("host", "0"), "");
  EXPECT_EQ(FormatServer("host", " 0 "), "");
  EXPECT_EQ(FormatServer("host", "00"), "host:00");
  EXPECT_EQ(FormatServer("", "80"), "");
  // The brackets are trimmed away, leaving an empty port, which gives no server just as an empty
  // host does.
  EXPECT_EQ(FormatServer("h", "[]"), "");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ParseServerString(""), P());
  EXPECT_EQ(ParseServerString("nocolon"), P());
  // The split is at the last colon, so earlier ones stay with the host. Nothing is cleaned or
  // checked: brackets and a scheme are kept, and either side may be empty. Without a colon both
  // parts are empty.
  EXPECT_EQ(ParseServerString("a:b:c"), P("a:b", "c"));
  EXPECT_EQ(ParseServerString("[::1]:7890"), P("[::1]", "7890"));
  EXPECT_EQ(ParseServerString("host:"), P("host", ""));
  EXPECT_EQ(ParseServerString(":80"), P("", "80"));
  EXPECT_EQ(ParseServerString("http://h:1"), P("http://h", "1"));
}

// A run succeeds only with exit status 0 and no "** Error" line; the error
// carries the process facility's text and the tool's line.
TEST(ToolOutput, JudgesARunByItsStatusAndItsErrorLines) {
  const auto exit_error = [](const char* text) -> Status { return text ? Status(Fail(text)) : Status(); };
  // The wanted text is built from what is there: the exit error, then ": " and the tool's line.
  // With status 0 there is no exit error and the line stands alone; with no error line the exit
  // error does. The administrator case puts a hint about sudo or root in front of both.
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
    Status judged = JudgeToolRun(c.output, c.status, exit_error(c.exited));
    if (!c.want) {
      EXPECT_TRUE(judged) << c.output;
    } else {
      // ASSERT leaves the test at once, so error() below is read only when there is a failure to
      // read.
      ASSERT_FALSE(judged) << c.output;
      EXPECT_EQ(judged.error().text(), c.want);
    }
  }
}

TEST(ToolOutput, StoredPacUrlAndBypassValues) {
  // The stored URL is returned even while the setting is off, unlike in a query, which reports it
  // only when enabled. "(null)" and a missing line both mean no URL.
  EXPECT_EQ(ParseStoredPacUrl("URL: http://x/p.pac\nEnabled: No\n"), "http://x/p.pac");
  EXPECT_EQ(ParseStoredPacUrl("URL: (null)\nEnabled: No\n"), "");
  EXPECT_EQ(ParseStoredPacUrl("Enabled: No\n"), "");
  using V = std::vector<std::string>;
  // Empty items are dropped, and white space around an item goes, the ideographic space U+3000
  // included. When nothing is left the result is the single word "Empty", which networksetup takes
  // as the request to clear the list. The extra parentheses keep the braces' commas from splitting
  // the macro's arguments.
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
  Scripted tool;
  tool->Print("-getwebproxy", "Enabled: Yes\nServer: '[::1]'\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  // Not enabled: its address is ignored.
  tool->Print("-getsecurewebproxy", "Enabled: No\nServer: 10.0.0.1\nPort: 443\n");
  // Enabled but no usable port; the second server line wins.
  tool->Print("-getsocksfirewallproxy", "Enabled: Yes\nServer: a\nServer: b\nPort: 0\n");
  // The blank after the URL is part of the expected value: the PAC URL is not trimmed the way
  // server addresses are.
  tool->Print("-getautoproxyurl", "URL: http://pac/x.pac?a&b \nEnabled: Yes\n");
  tool->Print("-getproxybypassdomains", "  *.local\n169.254/16\n\nlocalhost\n");
  Result<ProxyConfig> c = QueryProxySettings(tool.engine, "Wi-Fi", false);
  ASSERT_TRUE(c);
  // `enable` is true although SOCKS adds no server, since the web proxy is on and has an address.
  // In the bypass text the leading blanks and the final line feed are gone, while the empty line
  // inside remains as nothing between two commas.
  EXPECT_EQ(Json(*c),
            R"({"proxy":{"enable":true,"same_for_all":false,"servers":{"http_server":"::1:7890"},)"
            R"("bypass":"*.local,169.254/16,,localhost"},"pac":{"enable":true,"url":"http://pac/x.pac?a\u0026b "}})");
  // One read per setting and nothing else, each naming the service that was asked for.
  EXPECT_EQ(tool->Calls(), (std::vector<std::string>{"-getautoproxyurl Wi-Fi", "-getproxybypassdomains Wi-Fi",
                                                     "-getsecurewebproxy Wi-Fi", "-getsocksfirewallproxy Wi-Fi",
                                                     "-getwebproxy Wi-Fi"}));
}

TEST(Query, OddOutputs) {
  // An unscripted option prints nothing and exits 0, so a case lists just what is unusual about
  // it. The proxies need "Enabled: Yes" at the start of a line, while for the PAC setting it
  // counts inside a line too. The `s` suffix keeps the bytes after an embedded NUL.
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
    Scripted tool;
    for (const auto& [option, out] : c.outputs) tool->Print(option, out);
    for (const auto& [option, status] : c.statuses) tool->Exit(option, status);
    Result<ProxyConfig> got = QueryProxySettings(tool.engine, "Wi-Fi", false);
    // The query succeeds in all these cases, even when the five reads fail: a failed read counts
    // as that setting being off, although its output says enabled.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Json(*got), c.want) << c.name;
  }
}

TEST(Discovery, ErrorsAndParsing) {
  auto noInterfaces = [] { return Result<InterfaceSnapshot>(std::unexpected(Error("boom"))); };
  {
    Scripted tool;
    tool.engine.interfaces = noInterfaces;
    Result<std::vector<std::string>> r = getNetworkServices(tool.engine, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "无法获取网络接口: boom");
    EXPECT_TRUE(tool->Calls().empty());  // the tool is not run
  }
  // A line of 65535 bytes is accepted and one of 65536 fails the whole listing, even though a
  // service was found before it. Of two service lines in a row the second is lost: "(3) Lost"
  // directly follows "(2) B" and is missing, while "(10) C" after it is listed. A name made of
  // blanks alone comes out empty.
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
       "(x) Nope\r\n(1)   \r\n(Device: en0)\r\n(2) B\n(3) Lost\n(10) C\n", 0, {"", "B", "C"}, nullptr},
      // A name is what follows the number and one blank, byte for byte:
      // networksetup knows a service by nothing else.
      {"blanks at a name's ends",
       "(1)  Dock LAN \n(Device: en8)\n(2) USB 10/100/1000 LAN \n(Device: en7)\n(3)\tTab \u3000\n", 0,
       {" Dock LAN ", "USB 10/100/1000 LAN ", "\tTab \u3000"}, nullptr},
      {"binary", "(1) \xff\x00z\n(Device: \xfe)\n"s, 0, {"\xff\x00z"s}, nullptr},
  };
  for (const auto& c : cases) {
    Scripted tool;
    tool->Print("-listnetworkserviceorder", c.output);
    if (c.status) tool->Exit("-listnetworkserviceorder", c.status);
    // Asking for inactive services too keeps the empty interface snapshot from mattering, so the
    // result depends on the listing alone.
    Result<std::vector<std::string>> r = getNetworkServices(tool.engine, false);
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
  // The real runner looks the tool up through PATH, so a directory that does not exist makes the
  // lookup itself fail before a child is started.
  env.Set("PATH", "/nonexistent");
  Result<std::vector<std::string>> r = getNetworkServices(ProcessEngine(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "无法执行 networksetup 命令: exec: \"networksetup\": executable file not found in $PATH");
}

TEST(Discovery, OnlyActiveUsesTheSnapshot) {
  Scripted tool;
  // The last service has no device line after it, and the VPN's device name is empty; neither can
  // be tied to an interface.
  tool->Print("-listnetworkserviceorder",
             "(1) Up\n(Hardware Port: x, Device: en0)\n"
             "(2) NotRunning\n(Hardware Port: x, Device: en1)\n"
             "(3) NoAddress\n(Hardware Port: x, Device: en2)\n"
             "(4) VPN\n(Hardware Port: L2TP, Device: )\n"
             "(5) Paren\n(Hardware Port: x, Device: en3)\n"
             "(6) Last\n");
  // The snapshot is captured by value, so the function stored in the engine owns its data and can
  // be called repeatedly.
  auto snapshot = [](InterfaceSnapshot s) { return [s] { return Result<InterfaceSnapshot>(s); }; };
  // en1 differs from en0 in its third value being false, and en2 in its count being 0; either is
  // enough to leave the service out. The nameless interface must not match the VPN's empty device.
  InterfaceSnapshot all = {{"en0", true, true, 1}, {"en1", true, false, 2}, {"en2", true, true, 0},
                           {"en3", true, true, 1}, {"", true, true, 1}};
  tool.engine.interfaces = snapshot(all);
  Result<std::vector<std::string>> r = getNetworkServices(tool.engine, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"Up", "Paren"}));
  r = getNetworkServices(tool.engine, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 6u);
  // With no active service left the call fails instead of returning an empty list, so callers need
  // not check for one.
  tool.engine.interfaces = snapshot({{"en1", true, false, 1}});
  r = getNetworkServices(tool.engine, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "未找到活跃的网络服务");
}

TEST(Runner, RefusesAnArgumentWithANulByteRatherThanCutIt) {
  // However a NUL byte got into a service name or value (the operations
  // refuse one in their own texts), the tool never sees the text cut short.
  ScopedEnv env;
  env.Set("PATH", SIM_BIN_DIR);
  std::unique_ptr<CommandRunner> runner = NewProcessRunner();
  // Two chains, run until all have ended, so the second is reported although the first fails.
  // Without the `s` suffix the literals would end at the NUL and the arguments would hold no such
  // byte.
  RunOutcome out = runner->Run({{{"-setwebproxystate", "Wi-Fi\0Ghost"s, "off"}},
                                {{"-setautoproxyurl", "Wi-Fi", "http://h/\0x"s}}},
                               RunUntil::kAllEnded);
  for (const ChainOutcome& chain : out.chains) {
    ASSERT_TRUE(chain.failure);
    EXPECT_TRUE(chain.failure->text().ends_with("/networksetup: invalid argument")) << chain.failure->text();
  }
}

TEST(Runner, KillsAnInvocationPastItsLimitWithWhatItStarted) {
  // A tool that never returns, and a child of its that holds its output
  // open: both go at the limit, and the run fails with a clear text.
  TempDir dir;
  // The background sleep inherits the tool's output, and exec turns the shell itself into the
  // second sleep. Both would last far beyond the 200ms limit.
  WriteFile(dir.path() / "networksetup", "#!/bin/sh\nsleep 600 &\nexec sleep 600\n");
  chmod((dir.path() / "networksetup").c_str(), 0755);
  ScopedEnv env;
  // The script's directory comes first, so it is found ahead of another networksetup; the system
  // directories are there for sleep.
  env.Set("PATH", dir.path().string() + ":/usr/bin:/bin");
  std::unique_ptr<CommandRunner> runner = NewProcessRunner(std::chrono::milliseconds(200));
  Result<std::string> out = RunOne(*runner, {"-getwebproxy", "Wi-Fi"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "did not finish within 200ms; killed");
}

// The descriptors this process has open.
int OpenDescriptors() {
  int open = 0;
  // F_GETFD fails with -1 on a number that is not open and opens nothing itself, so counting does
  // not change the count. Descriptors from 4096 up are not seen.
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1;
  return open;
}

// A number the tool wrote into `path`.
pid_t PidIn(const fs::path& path) {
  std::ifstream in(path);
  // Stays -1 when the file is missing or empty, which the callers' checks for a positive number
  // catch.
  long pid = -1;
  in >> pid;
  return static_cast<pid_t>(pid);
}

TEST(Runner, AProcessThatLeavesTheToolsGroupKeepsNoRunWaiting) {
  // The tool starts a process in a process group of its own that holds its
  // output open far longer than the run: the tool's exit decides the run,
  // or its limit when it never exits, and the run ends while that process
  // still holds the pipe, with the tool reaped and no descriptor left open.
  const struct {
    const char* what;
    std::string tail;  // what the tool does after starting the other process
    // Well below the 30 seconds the other process sleeps, so a run that waited for the pipe to
    // close could not pass unnoticed.
    std::chrono::milliseconds limit;
    std::string want;  // the output, or the failure's text after "!"
  } cases[] = {
      {"exits 0", "echo out\nexit 0\n", std::chrono::seconds(10), "out\n"},
      {"exits 4", "echo '** Error: The parameters were not valid.'\nexit 4\n", std::chrono::seconds(10),
       "!exit status 4: ** Error: The parameters were not valid."},
      {"never exits", "exec sleep 600\n", std::chrono::seconds(3), "!did not finish within 3s; killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path escaped = dir.path() / "escaped", tool = dir.path() / "tool";
    // `$$` is the shell's own number and survives the final exec, so it names the tool in all
    // three cases. Perl moves itself to a new group and then becomes the sleep, so `$!` names the
    // process holding the pipe. Both numbers are written before the tail runs.
    WriteFile(dir.path() / "networksetup", "#!/bin/sh\necho $$ > '" + tool.string() +
                                               "'\nperl -e 'setpgrp(0, 0); exec @ARGV' sleep 30 &\necho $! > '" +
                                               escaped.string() + "'\n" + c.tail);
    chmod((dir.path() / "networksetup").c_str(), 0755);
    ScopedEnv env;
    env.Set("PATH", dir.path().string() + ":/usr/bin:/bin");
    std::unique_ptr<CommandRunner> runner = NewProcessRunner(c.limit);
    // Counted after the runner is made, so whatever it holds for itself is in both counts and a
    // difference comes from the run.
    const int open_before = OpenDescriptors();
    Result<std::string> out = RunOne(*runner, {"-getwebproxy", "Wi-Fi"});
    // The "!" lets one string stand for either result and keeps a failure from passing as output
    // with the same text.
    EXPECT_EQ(out ? *out : "!" + out.error().text(), c.want);
    EXPECT_EQ(OpenDescriptors(), open_before);
    const pid_t tool_pid = PidIn(tool), escaped_pid = PidIn(escaped);
    ASSERT_GT(tool_pid, 0);
    // Both checks must come before kill below: a pid of -1 would send the signal to every process
    // this user may signal.
    ASSERT_GT(escaped_pid, 0);
    // -1 means the tool is no longer a child of this process. 0 would mean it is still running,
    // and its own number that it had ended but was not yet collected.
    EXPECT_EQ(waitpid(tool_pid, nullptr, WNOHANG), -1) << "the tool was not reaped";
    std::string start;
    // A start time can be read only while the process exists, so this shows the run ended before
    // the sleep did.
    EXPECT_TRUE(platform::ProcessStartTime(escaped_pid, &start)) << "the run waited for the output's end";
    // The runner does not end this process, so the test does, rather than leave it behind for the
    // rest of its 30 seconds.
    kill(escaped_pid, SIGKILL);
  }
}

}  // namespace
}  // namespace corvane
