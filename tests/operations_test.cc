// Changing settings through the built corvane against the simulator: which
// invocations run, with which arguments, how concurrently, and which error
// comes back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "harness.h"

namespace {

using support::LogEntry;
using support::RunResult;
using support::SimMachine;
using Args = std::vector<std::string>;

const Args kServices = {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"};

std::multiset<Args> ArgsOf(const std::vector<LogEntry>& log) {
  std::multiset<Args> out;
  for (const LogEntry& e : log) out.insert(e.args);
  return out;
}

// The invocations one operation makes on each of `services`: each row's
// option, then the service, then the row's values.
std::multiset<Args> Expected(const std::vector<Args>& rows, const Args& services) {
  std::multiset<Args> out;
  for (const std::string& service : services)
    for (const Args& row : rows) {
      Args args = {row[0], service};
      args.insert(args.end(), row.begin() + 1, row.end());
      out.insert(args);
    }
  return out;
}

const std::vector<Args> kDisableRows = {{"-setautoproxystate", "off"},
                                        {"-setproxyautodiscovery", "off"},
                                        {"-setwebproxystate", "off"},
                                        {"-setsecurewebproxystate", "off"},
                                        {"-setsocksfirewallproxystate", "off"}};

std::vector<Args> ProxyRows(const std::string& host, const std::string& port, Args bypass) {
  Args domains = {"-setproxybypassdomains"};
  domains.insert(domains.end(), bypass.begin(), bypass.end());
  return {{"-setautoproxystate", "off"},     {"-setproxyautodiscovery", "off"}, {"-setwebproxy", host, port},
          {"-setsecurewebproxy", host, port}, {"-setsocksfirewallproxy", host, port}, domains};
}

std::vector<Args> PacRows(const std::string& url) {
  return {{"-setwebproxystate", "off"}, {"-setsecurewebproxystate", "off"}, {"-setsocksfirewallproxystate", "off"},
          {"-setautoproxyurl", url},    {"-setautoproxystate", "on"},       {"-setproxyautodiscovery", "on"}};
}

const Args kListing = {"-listnetworkserviceorder"};

std::multiset<Args> Union(std::multiset<Args> a, const std::multiset<Args>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Every invocation that ran is one of `allowed`.
void ExpectOnly(const std::vector<LogEntry>& log, const std::multiset<Args>& allowed) {
  for (const LogEntry& e : log) EXPECT_EQ(allowed.count(e.args), 1u) << testing::PrintToString(e.args);
}

void ExpectSuccessLine(const RunResult& r, const std::string& text) {
  static const std::regex duration(R"(([0-9.]+(ns|µs|ms|s)|[0-9]+m[0-9.]+s))");
  ASSERT_EQ(r.out.rfind(text + " ", 0), 0u) << r.out;
  std::string rest = r.out.substr(text.size() + 1);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '\n');
  rest.pop_back();
  EXPECT_TRUE(std::regex_match(rest, duration)) << rest;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Operations, EachMakesExactlyItsInvocations) {
  const struct {
    const char* name;
    Args args;
    const char* success;
    std::multiset<Args> want;
  } cases[] = {
      {"disable everywhere", {"disable"}, "代理设置已取消，耗时：",
       Union({kListing}, Expected(kDisableRows, kServices))},
      {"proxy with both values", {"proxy", "-s", "127.0.0.1:7890", "-b", "a.com, b.com,,c"}, "代理设置成功，耗时：",
       Union({kListing}, Expected(ProxyRows("127.0.0.1", "7890", {"a.com", "b.com", "c"}), kServices))},
      {"proxy on one named service", {"proxy", "-d", "USB 10/100/1000 LAN", "-s", "[::1]:1080", "-b", "x"},
       "代理设置成功，耗时：", Expected(ProxyRows("[::1]", "1080", {"x"}), {"USB 10/100/1000 LAN"})},
      {"pac with url on the active services", {"pac", "-a", "-u", "http://h/p.pac?a&b"}, "PAC 代理设置成功，耗时：",
       Union({kListing}, Expected(PacRows("http://h/p.pac?a&b"), {"Wi-Fi"}))},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    ExpectSuccessLine(machine.Corvane(c.args), c.success);
    EXPECT_EQ(ArgsOf(machine.Log()), c.want) << c.name;
  }
}

TEST(Operations, NamedServiceIsUsedWithoutListing) {
  SimMachine machine;
  RunResult r = machine.Corvane({"disable", "-a", "-d", "Ghost"});
  // The simulator does not know Ghost and refuses every change.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("取消代理设置失败： 执行 networksetup \\[-set[a-z]+ Ghost off\\] 时出错，服务 Ghost: exit status 4: "
                        "\\*\\* Error: The parameters were not valid\\.\n")))
      << r.out;
  // The process ends at the first failure, so invocations not yet started
  // by then never run; every one that ran named Ghost, and none listed.
  const std::vector<LogEntry> log = machine.Log();
  EXPECT_FALSE(log.empty());
  ExpectOnly(log, Expected(kDisableRows, {"Ghost"}));
}

TEST(Operations, DefaultsComeFromTheOneServiceRead) {
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "10.0.0.1", "8080"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setproxybypassdomains", "Wi-Fi", "x.com", "y.com"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setautoproxyurl", "Wi-Fi", "http://pac/"}).status, 0);
  machine.ClearLog();

  ExpectSuccessLine(machine.Corvane({"proxy"}), "代理设置成功，耗时：");
  // One listing chooses the services; the first of them gives the values,
  // and only the reads that give them run.
  EXPECT_EQ(ArgsOf(machine.Log()),
            Union({kListing, {"-getwebproxy", "Wi-Fi"}, {"-getproxybypassdomains", "Wi-Fi"}},
                  Expected(ProxyRows("10.0.0.1", "8080", {"x.com", "y.com"}), kServices)));

  machine.ClearLog();
  ExpectSuccessLine(machine.Corvane({"pac"}), "PAC 代理设置成功，耗时：");
  EXPECT_EQ(ArgsOf(machine.Log()),
            Union({kListing, {"-getautoproxyurl", "Wi-Fi"}}, Expected(PacRows("http://pac/"), kServices)));
}

TEST(Operations, MissingBypassIsNotTheToolsSentence) {
  SimMachine machine;
  ExpectSuccessLine(machine.Corvane({"proxy", "-d", "Wi-Fi", "-s", "127.0.0.1:7890"}), "代理设置成功，耗时：");
  std::multiset<Args> log = ArgsOf(machine.Log());
  EXPECT_EQ(log.count({"-setproxybypassdomains", "Wi-Fi", "Empty"}), 1u);
  RunResult status = machine.Corvane({"status", "-d", "Wi-Fi"});
  EXPECT_NE(status.out.find("\"bypass\": \"\""), std::string::npos) << status.out;
}

// The bypass text's elements are trimmed and empty ones dropped; with none
// left the list is cleared by the tool's word Empty, never by an empty
// argument, which a Mac would keep as an empty domain.
TEST(Operations, BypassValuesAreTrimmedAndAnEmptyListIsTheWordEmpty) {
  const struct {
    const char* bypass;
    Args values;
    const char* status;  // the bypass that status then reports
  } cases[] = {
      {"a,,b", {"a", "b"}, "a,b"},
      {" a.com ,\t*.local , ", {"a.com", "*.local"}, "a.com,*.local"},
      {",", {"Empty"}, ""},
      {" , ,", {"Empty"}, ""},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    ASSERT_EQ(machine.Sim({"-setproxybypassdomains", "Wi-Fi", "old.example"}).status, 0);
    machine.ClearLog();
    ExpectSuccessLine(machine.Corvane({"proxy", "-d", "Wi-Fi", "-s", "h:1", "-b", c.bypass}), "代理设置成功，耗时：");
    Args want = {"-setproxybypassdomains", "Wi-Fi"};
    want.insert(want.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(ArgsOf(machine.Log()).count(want), 1u) << c.bypass;
    RunResult status = machine.Corvane({"status", "-d", "Wi-Fi"});
    EXPECT_NE(status.out.find(std::string("\"bypass\": \"") + c.status + "\""), std::string::npos) << status.out;
  }
}

void ExpectNoChangeRan(const SimMachine& machine, const std::string& what) {
  for (const LogEntry& e : machine.Log()) EXPECT_FALSE(e.args[0].starts_with("-set")) << what << ": " << e.args[0];
}

// Wi-Fi with values of the user's own that a change could take: a bypass
// list, a web proxy and a PAC URL.
void SetWifiValues(SimMachine& machine) {
  ASSERT_EQ(machine.Sim({"-setproxybypassdomains", "Wi-Fi", "corp.local", "10.0.0.0/8"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "1.2.3.4", "80"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setautoproxyurl", "Wi-Fi", "http://pac/p.pac"}).status, 0);
}

// A change that needs a value from the current settings fails, before any
// invocation, when the read that would give it fails, however it fails;
// the user's bypass list, URL and server stay as they were.
TEST(Operations, AFailedReadFailsTheChangeAndChangesNothing) {
  const std::string kReadFailed = "读取当前设置 networksetup \\[{} Wi-Fi\\] 时出错: ";
  const std::string kInvalid = "\\*\\* Error: The parameters were not valid\\.";
  const struct {
    std::string fail;  // NETWORKSETUP_SIM_FAIL
    std::string errors;  // NETWORKSETUP_SIM_ERRORS
    Args args;
    std::string pattern;
  } cases[] = {
      {"-getproxybypassdomains", "", {"proxy", "-d", "Wi-Fi", "-s", "5.6.7.8:81"},
       "设置代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getproxybypassdomains") + "exit status 4: " + kInvalid},
      {"-getproxybypassdomains:KILL", "", {"proxy", "-d", "Wi-Fi", "-s", "5.6.7.8:81"},
       "设置代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getproxybypassdomains") + "signal: killed"},
      // A "** Error" line with exit status 0, as current macOS answers.
      {"-getproxybypassdomains", "current", {"proxy", "-d", "Wi-Fi", "-s", "5.6.7.8:81"},
       "设置代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getproxybypassdomains") + kInvalid},
      {"-getwebproxy", "", {"proxy", "-d", "Wi-Fi", "-b", "x.com"},
       "设置代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getwebproxy") + "exit status 4: " + kInvalid},
      {"-getautoproxyurl:3", "", {"pac", "-d", "Wi-Fi"},
       "设置 PAC 代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getautoproxyurl") + "exit status 3: " + kInvalid},
      {"-getautoproxyurl", "current", {"pac", "-d", "Wi-Fi"},
       "设置 PAC 代理失败： " + fmt::format(fmt::runtime(kReadFailed), "-getautoproxyurl") + kInvalid},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    ASSERT_NO_FATAL_FAILURE(SetWifiValues(machine));
    ASSERT_EQ(machine.Sim({"-setautoproxystate", "Wi-Fi", "off"}).status, 0);
    const std::string before = machine.Settings("Wi-Fi");
    machine.ClearLog();
    machine.env()["NETWORKSETUP_SIM_FAIL"] = c.fail;
    if (!c.errors.empty()) machine.env()["NETWORKSETUP_SIM_ERRORS"] = c.errors;
    RunResult r = machine.Corvane(c.args);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern + "\n"))) << r.out;
    EXPECT_EQ(r.status, 0);
    ExpectNoChangeRan(machine, c.fail);
    machine.env().erase("NETWORKSETUP_SIM_FAIL");
    machine.env().erase("NETWORKSETUP_SIM_ERRORS");
    EXPECT_EQ(machine.Settings("Wi-Fi"), before) << c.fail;
  }
}

// A read the change takes nothing from may fail: the change goes on.
TEST(Operations, AFailedReadOfAValueGivenDoesNotMatter) {
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"-setproxybypassdomains", "Wi-Fi", "corp.local"}).status, 0);
  machine.ClearLog();
  machine.env()["NETWORKSETUP_SIM_FAIL"] = "-getwebproxy,-getautoproxyurl";
  ExpectSuccessLine(machine.Corvane({"proxy", "-d", "Wi-Fi", "-s", "5.6.7.8:81"}), "代理设置成功，耗时：");
  EXPECT_EQ(ArgsOf(machine.Log()).count({"-setproxybypassdomains", "Wi-Fi", "corp.local"}), 1u);
}

// Out of descriptors, no read can even start: the change fails with the
// read's error and nothing is written back.
TEST(Operations, OutOfDescriptorsTheReadsFailAndNothingIsChanged) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan tests whether memory is readable through a pipe(); with every
  // descriptor taken that fails, and it reports a bad vptr where there is none.
  GTEST_SKIP() << "not meaningful in a sanitized build";
#endif
  const struct {
    Args args;
    std::string out;
  } cases[] = {
      {{"proxy", "-d", "Wi-Fi", "-s", "5.6.7.8:81"},
       "设置代理失败： 读取当前设置 networksetup [-getproxybypassdomains Wi-Fi] 时出错: pipe: too many open files\n"},
      {{"proxy", "-d", "Wi-Fi", "-b", "x.com"},
       "设置代理失败： 读取当前设置 networksetup [-getwebproxy Wi-Fi] 时出错: pipe: too many open files\n"},
      {{"pac", "-d", "Wi-Fi"},
       "设置 PAC 代理失败： 读取当前设置 networksetup [-getautoproxyurl Wi-Fi] 时出错: pipe: too many open files\n"},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    ASSERT_NO_FATAL_FAILURE(SetWifiValues(machine));
    const std::string before = machine.Settings("Wi-Fi");
    machine.ClearLog();
    // Standard input, output and error take three of the four descriptors
    // (any others the test inherited are closed): the loader still has one,
    // but a pipe for a read's output cannot be made. The limit is a soft
    // one, which the simulator raises for itself: only corvane runs short.
    Args argv = {"/bin/sh", "-c", "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ulimit -Sn 4 && exec \"$0\" \"$@\"",
                 support::CorvaneBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = support::Run(argv, machine.env());
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(machine.Log().empty()) << "networksetup ran";
    EXPECT_EQ(machine.Settings("Wi-Fi"), before);
  }
}

// A change that fails: what the machine's environment adds, corvane's
// arguments, and the pattern of the one line it prints, without its line
// feed.
struct FailureCase {
  std::map<std::string, std::string> env;
  Args args;
  std::string pattern;
};

// Each case prints its failure on one line of standard output, nothing on
// standard error, and exits 0.
void ExpectFailureLines(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SimMachine machine;
    for (const auto& [k, v] : c.env) machine.env()[k] = v;
    RunResult r = machine.Corvane(c.args);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern + "\n"))) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0);
  }
}

// The tool's own "** Error" lines fail an invocation whatever its exit
// status, and status 14 says what the user must do.
TEST(Operations, ToolErrorsAreFailuresWhateverTheStatus) {
  const FailureCase cases[] = {
      {{{"NETWORKSETUP_SIM_ERRORS", "current"}},
       {"proxy", "-d", "Ghost", "-s", "h:1", "-b", "x"},
       R"(设置代理失败： 执行 networksetup \[-set[a-z]+ Ghost [^\]]*\] 时出错，服务 Ghost: \*\* Error: Unable to find item in network database\.)"},
      {{{"NETWORKSETUP_SIM_FAIL", "-setautoproxyurl:0"}},
       {"pac", "-d", "Wi-Fi", "-u", "http://x/p.pac"},
       R"(设置 PAC 代理失败： 执行 networksetup \[-setautoproxyurl Wi-Fi http://x/p\.pac\] 时出错，服务 Wi-Fi: \*\* Error: The parameters were not valid\.)"},
      {{},
       {"disable", "-d", "Ghost"},
       R"(取消代理设置失败： 执行 networksetup \[-set[a-z]+ Ghost off\] 时出错，服务 Ghost: exit status 4: \*\* Error: The parameters were not valid\.)"},
      {{{"NETWORKSETUP_SIM_ADMIN", "no"}},
       {"disable", "-d", "Wi-Fi"},
       R"(取消代理设置失败： 执行 networksetup \[-set[a-z]+ Wi-Fi off\] 时出错，服务 Wi-Fi: 修改代理设置需要管理员权限，请用 sudo 运行 corvane，或改用以 root 身份运行的 corvane server: exit status 14: \*\* Error: Command requires admin privileges\.)"},
  };
  ExpectFailureLines(cases);
}

// pac without a URL takes the one the service keeps, on or off; with none
// it fails and runs nothing.
TEST(Operations, PacWithoutUrlTakesTheStoredOneOrFails) {
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"-setautoproxyurl", "Wi-Fi", "http://pac/p.pac"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setautoproxystate", "Wi-Fi", "off"}).status, 0);
  machine.ClearLog();
  ExpectSuccessLine(machine.Corvane({"pac", "-d", "Wi-Fi"}), "PAC 代理设置成功，耗时：");
  EXPECT_EQ(ArgsOf(machine.Log()),
            Union({{"-getautoproxyurl", "Wi-Fi"}}, Expected(PacRows("http://pac/p.pac"), {"Wi-Fi"})));
  EXPECT_EQ(machine.Sim({"-getautoproxyurl", "Wi-Fi"}).out, "URL: http://pac/p.pac\nEnabled: Yes\n");

  machine.ClearLog();
  RunResult r = machine.Corvane({"pac", "-d", "USB 10/100/1000 LAN"});
  EXPECT_EQ(r.out, "设置 PAC 代理失败： 未指定 PAC URL，服务 USB 10/100/1000 LAN 也没有已设置的 PAC URL\n");
  ExpectNoChangeRan(machine, "pac without any URL");
  EXPECT_EQ(machine.Sim({"-getautoproxyurl", "USB 10/100/1000 LAN"}).out, "URL: (null)\nEnabled: No\n");

  // Every service: the URL comes from the first one, which has none here.
  SimMachine fresh;
  EXPECT_EQ(fresh.Corvane({"pac"}).out, "设置 PAC 代理失败： 未指定 PAC URL，当前设置中也没有 PAC URL\n");
  ExpectNoChangeRan(fresh, "pac on every service without any URL");
}

TEST(Operations, InvalidAddressRunsNoChange) {
  const struct {
    Args args;
    const char* out;
    bool reads;
  } cases[] = {
      {{"proxy", "-s", "nocolon", "-b", "x"}, "设置代理失败： invalid proxy address: nocolon\n", false},
      {{"proxy", "-s", ":80", "-b", "x"}, "设置代理失败： invalid proxy address: :80\n", false},
      {{"proxy", "-s", "host:", "-b", "x"}, "设置代理失败： invalid proxy address: host:\n", false},
      {{"proxy", "-b", "x"}, "设置代理失败： invalid proxy address: \n", true},
  };
  for (const auto& c : cases) {
    SimMachine machine;
    RunResult r = machine.Corvane(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    ExpectNoChangeRan(machine, c.out);
    EXPECT_EQ(!machine.Log().empty(), c.reads);
  }
}

TEST(Operations, AllInvocationsRunAtOnce) {
  SimMachine machine;
  machine.env()["NETWORKSETUP_SIM_DELAY_MS"] = "1000";
  ExpectSuccessLine(machine.Corvane({"disable"}), "代理设置已取消，耗时：");
  std::vector<LogEntry> log = machine.Log();
  std::erase_if(log, [](const LogEntry& e) { return e.args[0] == "-listnetworkserviceorder"; });
  ASSERT_EQ(log.size(), 15u);
  int64_t last_start = 0, first_end = INT64_MAX;
  for (const LogEntry& e : log) {
    last_start = std::max(last_start, e.start);
    first_end = std::min(first_end, e.end);
  }
  EXPECT_LT(last_start, first_end) << "every child was started before the first one ended";
}

TEST(Operations, FirstFailureComesWhileOthersRun) {
  SimMachine machine;
  machine.env()["NETWORKSETUP_SIM_DELAY_MS"] = "2000";
  // The last list fails, so the slow ones are all under way by then.
  machine.env()["NETWORKSETUP_SIM_FAIL"] = "-setproxybypassdomains:5";
  RunResult r = machine.Corvane({"proxy", "-d", "Wi-Fi", "-s", "127.0.0.1:7890", "-b", "a,,"});
  EXPECT_EQ(r.out,
            "设置代理失败： 执行 networksetup [-setproxybypassdomains Wi-Fi a] 时出错，服务 Wi-Fi: exit status 5: "
            "** Error: The parameters were not valid.\n");
  EXPECT_EQ(r.err, "");  // leaving while children run is clean
  // Only the failed invocation has ended; the slow ones go on and finish.
  EXPECT_EQ(machine.Log().size(), 1u);
  for (int i = 0; i < 50 && machine.Log().size() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A child the process had not yet started when it ended never runs, so
  // the check is that what ran is the table's and that slow ones finished.
  const std::vector<LogEntry> log = machine.Log();
  EXPECT_GT(log.size(), 1u);
  ExpectOnly(log, Expected(ProxyRows("127.0.0.1", "7890", {"a"}), {"Wi-Fi"}));
}

TEST(Operations, AHangingChildDoesNotHoldBackAnotherOnesFailure) {
  SimMachine machine;
  // One invocation takes seconds; another fails at once.
  machine.env()["NETWORKSETUP_SIM_SLOW"] = "-setwebproxystate:6000";
  machine.env()["NETWORKSETUP_SIM_FAIL"] = "-setsocksfirewallproxystate:KILL";
  RunResult r = machine.Corvane({"disable", "-d", "Wi-Fi"});
  EXPECT_EQ(r.out,
            "取消代理设置失败： 执行 networksetup [-setsocksfirewallproxystate Wi-Fi off] 时出错，服务 Wi-Fi: "
            "signal: killed\n");
  EXPECT_EQ(r.status, 0);
  for (const LogEntry& e : machine.Log())
    EXPECT_NE(e.args[0], "-setwebproxystate") << "the error waited for the hanging child";
  // The slow one is left to finish, so that it outlives neither the test
  // nor the state folder. On a loaded machine the failure can end the
  // process before some children were started, and those never run.
  const auto ran_slow = [&] {
    return std::ranges::any_of(machine.Log(), [](const LogEntry& e) { return e.args[0] == "-setwebproxystate"; });
  };
  for (int i = 0; i < 90 && !ran_slow(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<LogEntry> log = machine.Log();
  EXPECT_TRUE(std::ranges::any_of(log, [](const LogEntry& e) { return e.killed; }));
  ExpectOnly(log, Expected(kDisableRows, {"Wi-Fi"}));
}

TEST(Operations, FailureTexts) {
  const FailureCase cases[] = {
      {{{"NETWORKSETUP_SIM_FAIL", "-setwebproxystate,-setsecurewebproxystate"}},
       {"disable", "-d", "Wi-Fi"},
       R"(取消代理设置失败： 执行 networksetup \[-set(web|secureweb)proxystate Wi-Fi off\] 时出错，服务 Wi-Fi: exit status 4: \*\* Error: The parameters were not valid\.)"},
      {{{"NETWORKSETUP_SIM_FAIL", "-setautoproxyurl:KILL"}},
       {"pac", "-d", "Wi-Fi", "-u", "http://x"},
       "设置 PAC 代理失败： 执行 networksetup \\[-setautoproxyurl Wi-Fi http://x\\] 时出错，服务 Wi-Fi: signal: killed"},
      {{{"NETWORKSETUP_SIM_FAIL", "-setproxybypassdomains:7"}},
       {"proxy", "-d", "Wi-Fi", "-s", "h:1", "-b", "a,"},
       "设置代理失败： 执行 networksetup \\[-setproxybypassdomains Wi-Fi a\\] 时出错，服务 Wi-Fi: exit status 7: "
       "\\*\\* Error: The parameters were not valid\\."},
      {{{"PATH", "/nonexistent"}},
       {"disable", "-d", "Wi-Fi"},
       "取消代理设置失败： 执行 networksetup \\[-set[a-z]+ Wi-Fi off\\] 时出错，服务 Wi-Fi: exec: \"networksetup\": "
       "executable file not found in \\$PATH"},
      {{{"PATH", "/nonexistent"}},
       {"disable"},
       "取消代理设置失败： 无法执行 networksetup 命令: exec: \"networksetup\": executable file not found in \\$PATH"},
      {{{"NETWORKSETUP_SIM_SERVICES", "VPN="}},
       {"pac", "-a", "-u", "http://x"},
       "设置 PAC 代理失败： 未找到活跃的网络服务"},
  };
  ExpectFailureLines(cases);
}

}  // namespace
