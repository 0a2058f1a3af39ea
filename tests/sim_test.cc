// Drives the built networksetup simulator the way the engine does: through
// its arguments, environment, output, exit status and log.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using support::LogEntry;
using support::RunResult;
using support::SimMachine;
using Args = std::vector<std::string>;

const std::string kInvalid = "** Error: The parameters were not valid.\n";
const std::string kHeading = "An asterisk (*) denotes that a network service is disabled.\n";
const std::string kServices = "Wi-Fi=en0;USB 10/100/1000 LAN=en7;*Bluetooth PAN=en5;L2TP=";
const std::string kProxyOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

std::string Unknown(const std::string& service) {
  return service + " is not a recognized network service.\n" + kInvalid;
}

std::string Entry(const std::string& label, const std::string& name, const std::string& device) {
  return fmt::format("({}) {}\n(Hardware Port: {}, Device: {})\n\n", label, name, name, device);
}

void ExpectOutput(const RunResult& r, const std::string& out, int status = 0) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.err, "");
}

struct GetCase {
  Args args;
  std::string out;
};

TEST(SimTest, FreshMachineAnswersEveryGetForm) {
  const GetCase cases[] = {
      {{"-listnetworkserviceorder"},
       kHeading + Entry("1", "Wi-Fi", "en0") + Entry("2", "USB 10/100/1000 LAN", "en7") +
           Entry("*", "Bluetooth PAN", "en5") + Entry("3", "L2TP", "")},
      {{"-listallnetworkservices"},
       kHeading + "Wi-Fi\nUSB 10/100/1000 LAN\n*Bluetooth PAN\nL2TP\n"},
      {{"-getwebproxy", "Wi-Fi"}, kProxyOff},
      {{"-getsecurewebproxy", "Wi-Fi"}, kProxyOff},
      {{"-getsocksfirewallproxy", "L2TP"}, kProxyOff},
      {{"-getautoproxyurl", "Wi-Fi"}, "URL: (null)\nEnabled: No\n"},
      {{"-getproxybypassdomains", "USB 10/100/1000 LAN"},
       "There aren't any bypass domains set on USB 10/100/1000 LAN.\n"},
      {{"-getproxyautodiscovery", "Bluetooth PAN"}, "Auto Proxy Discovery: Off\n"},
  };
  SimMachine machine(kServices);
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ExpectOutput(machine.Sim(c.args), c.out);
  }
}

struct SetCase {
  std::vector<Args> sets;
  Args get;
  std::string out;
};

TEST(SimTest, SetFormsChangeWhatGetFormsPrint) {
  const SetCase cases[] = {
      {{{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}},
       {"-getwebproxy", "Wi-Fi"},
       "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n"},
      {{{"-setsecurewebproxy", "Wi-Fi", "proxy.lan", "443", "on", "user", "pass"}},
       {"-getsecurewebproxy", "Wi-Fi"},
       "Enabled: Yes\nServer: proxy.lan\nPort: 443\nAuthenticated Proxy Enabled: 1\n"},
      {{{"-setsocksfirewallproxy", "Wi-Fi", "::1", "1080"},
        {"-setsocksfirewallproxystate", "Wi-Fi", "off"}},
       {"-getsocksfirewallproxy", "Wi-Fi"},
       "Enabled: No\nServer: ::1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n"},
      {{{"-setwebproxystate", "Wi-Fi", "on"}},
       {"-getwebproxy", "Wi-Fi"},
       "Enabled: Yes\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n"},
      // Each kind and each service keeps its own settings.
      {{{"-setwebproxy", "Wi-Fi", "h", "1"}}, {"-getsecurewebproxy", "Wi-Fi"}, kProxyOff},
      {{{"-setwebproxy", "L2TP", "h", "1"}}, {"-getwebproxy", "Wi-Fi"}, kProxyOff},
      {{{"-setautoproxyurl", "Wi-Fi", "http://127.0.0.1/p.pac?a=1&b=<2>"}},
       {"-getautoproxyurl", "Wi-Fi"},
       "URL: http://127.0.0.1/p.pac?a=1&b=<2>\nEnabled: Yes\n"},
      {{{"-setautoproxystate", "Wi-Fi", "on"}},
       {"-getautoproxyurl", "Wi-Fi"},
       "URL: (null)\nEnabled: Yes\n"},
      {{{"-setautoproxyurl", "Wi-Fi", "http://x/p.pac"}, {"-setautoproxystate", "Wi-Fi", "off"}},
       {"-getautoproxyurl", "Wi-Fi"},
       "URL: http://x/p.pac\nEnabled: No\n"},
      {{{"-setproxyautodiscovery", "Bluetooth PAN", "ON"}},
       {"-getproxyautodiscovery", "Bluetooth PAN"},
       "Auto Proxy Discovery: On\n"},
      // An empty argument is kept as an empty entry, as real Macs do.
      {{{"-setproxybypassdomains", "Wi-Fi", "a.com", "", "*.local", "10.0.0.0/8"}},
       {"-getproxybypassdomains", "Wi-Fi"},
       "a.com\n\n*.local\n10.0.0.0/8\n"},
      {{{"-setproxybypassdomains", "Wi-Fi", "a.com"}, {"-setproxybypassdomains", "Wi-Fi", "Empty"}},
       {"-getproxybypassdomains", "Wi-Fi"},
       "There aren't any bypass domains set on Wi-Fi.\n"},
      {{{"-setproxybypassdomains", "Wi-Fi", "a.com"}, {"-setproxybypassdomains", "Wi-Fi", ""}},
       {"-getproxybypassdomains", "Wi-Fi"},
       "\n"},
      // Empty is a domain like any other when it is not alone.
      {{{"-setproxybypassdomains", "Wi-Fi", "Empty", "b.com"}},
       {"-getproxybypassdomains", "Wi-Fi"},
       "Empty\nb.com\n"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.sets.front(), " ")));
    SimMachine machine(kServices);
    for (const Args& set : c.sets) ExpectOutput(machine.Sim(set), "");
    ExpectOutput(machine.Sim(c.get), c.out);
  }
}

TEST(SimTest, BadInvocationsFailWithStatusFourAndChangeNothing) {
  const GetCase cases[] = {
      {{"-getwebproxy", "Nope"}, Unknown("Nope")},
      {{"-setwebproxy", "wi-fi", "h", "1"}, Unknown("wi-fi")},
      {{"-setproxybypassdomains", "", "a.com"}, Unknown("")},
      {{}, kInvalid},
      {{""}, kInvalid},
      {{"-bogus", "Wi-Fi"}, kInvalid},
      {{"-listallnetworkservices", "Wi-Fi"}, kInvalid},
      {{"-getwebproxy"}, kInvalid},
      {{"-getwebproxy", "Wi-Fi", "extra"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h", "port"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h", "-1"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h", "65536"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h", "1", "on", "user"}, kInvalid},
      {{"-setwebproxy", "Wi-Fi", "h", "1", "maybe", "u", "p"}, kInvalid},
      {{"-setwebproxystate", "Wi-Fi", "yes"}, kInvalid},
      {{"-setautoproxystate", "Wi-Fi"}, kInvalid},
      {{"-setproxyautodiscovery", "Wi-Fi", "on", "off"}, kInvalid},
      {{"-setautoproxyurl", "Wi-Fi"}, kInvalid},
      {{"-setproxybypassdomains", "Wi-Fi"}, kInvalid},
  };
  SimMachine machine(kServices);
  for (const GetCase& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    ExpectOutput(machine.Sim(c.args), c.out, 4);
  }
  ExpectOutput(machine.Sim({"-getwebproxy", "Wi-Fi"}), kProxyOff);
  std::vector<LogEntry> log = machine.Log();
  ASSERT_EQ(log.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(log[i].status, 4);
}

struct ServicesCase {
  std::string list;
  std::string order;  // after the heading
  std::string all;    // after the heading
};

TEST(SimTest, ServiceListGivesOrderNumbersAndDevices) {
  const ServicesCase cases[] = {
      {"A=en1;*B=en2;C=", Entry("1", "A", "en1") + Entry("*", "B", "en2") + Entry("2", "C", ""),
       "A\n*B\nC\n"},
      {"*X=en0;*Y=;Z=utun3",
       Entry("*", "X", "en0") + Entry("*", "Y", "") + Entry("1", "Z", "utun3"), "*X\n*Y\nZ\n"},
      {"", "", ""},
      {";;X=e;X=f;=g;*;", Entry("1", "X", "e"), "X\n"},
      {"NoDevice;a=b=c", Entry("1", "NoDevice", "") + Entry("2", "a=b", "c"), "NoDevice\na=b\n"},
      {"无线局域网=en0", Entry("1", "无线局域网", "en0"), "无线局域网\n"},
  };
  for (const ServicesCase& c : cases) {
    SCOPED_TRACE(c.list);
    SimMachine machine(c.list);
    ExpectOutput(machine.Sim({"-listnetworkserviceorder"}), kHeading + c.order);
    ExpectOutput(machine.Sim({"-listallnetworkservices"}), kHeading + c.all);
  }
}

std::string OnPort(const std::string& label, const std::string& name, const std::string& port,
                   const std::string& device) {
  return fmt::format("({}) {}\n(Hardware Port: {}, Device: {})\n\n", label, name, port, device);
}

TEST(SimTest, CreatedServiceJoinsTheEndOfTheOrderOnAnExistingPort) {
  const std::string usb = "USB 10/100/1000 LAN";
  SimMachine machine(kServices);
  // A port is named as listed, or by its device.
  ExpectOutput(machine.Sim({"-createnetworkservice", "USB Dock", usb}), "");
  ExpectOutput(machine.Sim({"-createnetworkservice", "Wi-Fi 2", "en0"}), "");
  ExpectOutput(machine.Sim({"-createnetworkservice", "VPN %2", "L2TP"}), "");
  const std::string before = Entry("1", "Wi-Fi", "en0") + Entry("2", usb, "en7") +
                             Entry("*", "Bluetooth PAN", "en5") + Entry("3", "L2TP", "");
  ExpectOutput(machine.Sim({"-listnetworkserviceorder"}),
               kHeading + before + OnPort("4", "USB Dock", usb, "en7") +
                   OnPort("5", "Wi-Fi 2", "Wi-Fi", "en0") + OnPort("6", "VPN %2", "L2TP", ""));
  ExpectOutput(machine.Sim({"-listallnetworkservices"}),
               kHeading + "Wi-Fi\n" + usb + "\n*Bluetooth PAN\nL2TP\nUSB Dock\nWi-Fi 2\nVPN %2\n");

  // No proxy on, and the bypass list a Mac gives a new service.
  const GetCase fresh[] = {
      {{"-getwebproxy", "USB Dock"}, kProxyOff},
      {{"-getsecurewebproxy", "USB Dock"}, kProxyOff},
      {{"-getsocksfirewallproxy", "USB Dock"}, kProxyOff},
      {{"-getautoproxyurl", "USB Dock"}, "URL: (null)\nEnabled: No\n"},
      {{"-getproxyautodiscovery", "USB Dock"}, "Auto Proxy Discovery: Off\n"},
      {{"-getproxybypassdomains", "USB Dock"}, "*.local\n169.254/16\n"},
  };
  for (const GetCase& c : fresh) {
    SCOPED_TRACE(c.args[0]);
    ExpectOutput(machine.Sim(c.args), c.out);
  }
  ExpectOutput(machine.Sim({"-setwebproxy", "USB Dock", "h", "1"}), "");
  EXPECT_EQ(machine.Sim({"-getwebproxy", usb}).out, kProxyOff);

  // The original may go while the new service keeps the port; the last
  // service on a port may not.
  ExpectOutput(machine.Sim({"-removenetworkservice", usb}), "");
  ExpectOutput(machine.Sim({"-removenetworkservice", "USB Dock"}), kInvalid, 4);
  ExpectOutput(machine.Sim({"-removenetworkservice", "Wi-Fi 2"}), "");
  ExpectOutput(machine.Sim({"-removenetworkservice", "VPN %2"}), "");
  ExpectOutput(machine.Sim({"-listnetworkserviceorder"}),
               kHeading + Entry("1", "Wi-Fi", "en0") + Entry("*", "Bluetooth PAN", "en5") +
                   Entry("2", "L2TP", "") + OnPort("3", "USB Dock", usb, "en7"));
  EXPECT_EQ(machine.Sim({"-getwebproxy", "USB Dock"}).out,
            "Enabled: Yes\nServer: h\nPort: 1\nAuthenticated Proxy Enabled: 0\n");
}

TEST(SimTest, ServiceCreationAndRemovalRefuseWhatTheToolRefuses) {
  struct Case {
    Args args;
    std::string out, current_out;  // older releases (status 4), current ones (status 0)
  };
  const std::string kNotFound = "** Error: Unable to find item in network database.\n";
  const Case cases[] = {
      {{"-createnetworkservice", "Wi-Fi", "USB 10/100/1000 LAN"}, kInvalid, kInvalid},
      {{"-createnetworkservice", "", "Wi-Fi"}, kInvalid, kInvalid},
      {{"-createnetworkservice", "Dock", "Thunderbolt 1"}, kInvalid, kInvalid},
      {{"-createnetworkservice", "Dock", ""}, kInvalid, kInvalid},
      {{"-createnetworkservice", "Dock", "wi-fi"}, kInvalid, kInvalid},
      {{"-createnetworkservice", "Dock"}, kInvalid, kInvalid},
      {{"-createnetworkservice", "Dock", "Wi-Fi", "more"}, kInvalid, kInvalid},
      {{"-removenetworkservice", "Wi-Fi"}, kInvalid, kInvalid},  // the only one on its port
      {{"-removenetworkservice", "Nope"}, Unknown("Nope"), kNotFound},
      {{"-removenetworkservice"}, kInvalid, kInvalid},
      {{"-removenetworkservice", "Wi-Fi", "more"}, kInvalid, kInvalid},
  };
  for (const bool current : {false, true}) {
    SimMachine machine(kServices);
    if (current) machine.env()["NETWORKSETUP_SIM_ERRORS"] = "current";
    const std::string order = machine.Sim({"-listnetworkserviceorder"}).out;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", current ? "current" : "older", fmt::join(c.args, " ")));
      ExpectOutput(machine.Sim(c.args), current ? c.current_out : c.out, current ? 0 : 4);
    }
    EXPECT_EQ(machine.Sim({"-listnetworkserviceorder"}).out, order);
  }
}

TEST(SimTest, WithoutAdminRightsServicesAreNeitherCreatedNorRemoved) {
  SimMachine machine(kServices);
  ExpectOutput(machine.Sim({"-createnetworkservice", "Dock", "Wi-Fi"}), "");
  const std::string order = machine.Sim({"-listnetworkserviceorder"}).out;
  machine.env()["NETWORKSETUP_SIM_ADMIN"] = "no";
  const Args changes[] = {{"-createnetworkservice", "Dock 2", "Wi-Fi"},
                          {"-removenetworkservice", "Dock"},
                          // refused before the service is looked up
                          {"-removenetworkservice", "Nope"}};
  for (const Args& args : changes) {
    SCOPED_TRACE(args[0]);
    ExpectOutput(machine.Sim(args), "** Error: Command requires admin privileges.\n", 14);
  }
  EXPECT_EQ(machine.Sim({"-listnetworkserviceorder"}).out, order);
}

TEST(SimTest, ServiceListIsReadOnlyWhenTheStateIsCreated) {
  SimMachine machine("A=en1");
  ExpectOutput(machine.Sim({"-setwebproxy", "A", "h", "8080"}), "");
  machine.env()["NETWORKSETUP_SIM_SERVICES"] = "B=en2";
  ExpectOutput(machine.Sim({"-listallnetworkservices"}), kHeading + "A\n");
  EXPECT_EQ(machine.Sim({"-getwebproxy", "A"}).out,
            "Enabled: Yes\nServer: h\nPort: 8080\nAuthenticated Proxy Enabled: 0\n");
}

// Interfaces that are up, running and have an IPv4 or IPv6 address.
std::set<std::string> ActiveInterfaces() {
  std::set<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if ((family == AF_INET || family == AF_INET6) && (ifa->ifa_flags & IFF_UP) &&
        (ifa->ifa_flags & IFF_RUNNING))
      names.insert(ifa->ifa_name);
  }
  freeifaddrs(list);
  return names;
}

TEST(SimTest, DefaultServicesBindWiFiToAnActiveInterface) {
  SimMachine machine;
  RunResult r = machine.Sim({"-listnetworkserviceorder"});
  ASSERT_EQ(r.status, 0);
  const std::string rest =
      Entry("2", "USB 10/100/1000 LAN", "sim-en7") + Entry("3", "Thunderbolt Bridge", "sim-bridge0");
  const std::string prefix = kHeading + "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: ";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  ASSERT_TRUE(r.out.ends_with(")\n\n" + rest)) << r.out;
  std::string device = r.out.substr(prefix.size(), r.out.size() - prefix.size() - rest.size() - 3);
  std::set<std::string> active = ActiveInterfaces();
  if (!active.empty()) {
    EXPECT_TRUE(active.contains(device)) << device;
  }
}

TEST(SimTest, WithoutStateFolderUsesPerUserFolderUnderTmpdir) {
  SimMachine machine("A=en1");
  machine.env().erase("NETWORKSETUP_SIM_DIR");
  machine.env()["TMPDIR"] = machine.dir() + "/tmp/";
  ExpectOutput(machine.Sim({"-setproxyautodiscovery", "A", "on"}), "");
  ExpectOutput(machine.Sim({"-getproxyautodiscovery", "A"}), "Auto Proxy Discovery: On\n");
  EXPECT_TRUE(std::filesystem::exists(
      fmt::format("{}/tmp/networksetup-sim-{}/state", machine.dir(), getuid())));
}

TEST(SimTest, BrokenStateFolderIsReportedWithoutCrashing) {
  struct Case {
    std::string what;
    std::string state_dir;           // relative to the machine's folder
    std::string file, file_content;  // a file written there first
  };
  const Case cases[] = {
      {"folder is a file", "plain", "plain", "x"},
      {"parent is a file", "plain/state", "plain", "x"},
      {"garbage state", "state", "state/state", "\xff\x00garbage\n"},
      {"bad field", "state", "state/state",
       "networksetup-sim-state 1\nservice A\nproxy 9 1 1 1 h\n"},
      {"field before service", "state", "state/state", "networksetup-sim-state 1\ndevice en0\n"},
      {"bad escape", "state", "state/state", "networksetup-sim-state 1\nservice A%4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMachine machine(kServices);
    std::filesystem::create_directories(
        std::filesystem::path(machine.dir() + "/" + c.file).parent_path());
    std::ofstream(machine.dir() + "/" + c.file) << c.file_content;
    machine.env()["NETWORKSETUP_SIM_DIR"] = machine.dir() + "/" + c.state_dir;
    for (const Args& args :
         {Args{"-listallnetworkservices"}, Args{"-setwebproxystate", "A", "on"}}) {
      RunResult r = machine.Sim(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("networksetup simulator: ")) << r.err;
    }
  }
}

TEST(SimTest, OddServiceNamesRoundTrip) {
  const std::string names[] = {"bin\x01\xff\xfe", "two\nlines", "sp ace %25 %", "tab\there"};
  std::string list;
  for (const std::string& name : names) list += name + "=en9;";
  SimMachine machine(list);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ExpectOutput(machine.Sim({"-setwebproxy", name, name, "1"}), "");
    ExpectOutput(machine.Sim({"-setproxybypassdomains", name, name, "%41"}), "");
    EXPECT_EQ(machine.Sim({"-getwebproxy", name}).out,
              "Enabled: Yes\nServer: " + name + "\nPort: 1\nAuthenticated Proxy Enabled: 0\n");
    EXPECT_EQ(machine.Sim({"-getproxybypassdomains", name}).out, name + "\n%41\n");
  }
  ExpectOutput(machine.Sim({"-getwebproxy", "bin\x01\xff"}), Unknown("bin\x01\xff"), 4);
}

TEST(SimTest, FailFaultsFailAtOnceAndChangeNothing) {
  struct Case {
    Args args;
    int status, signal;
    std::string out;
  };
  const Case cases[] = {
      {{"-setwebproxy", "Wi-Fi", "h", "1"}, 7, 0, kInvalid},
      {{"-setautoproxyurl", "Wi-Fi", "http://x"}, 4, 0, kInvalid},
      {{"-setproxybypassdomains", "Wi-Fi", "a"}, -1, SIGKILL, ""},
      // Failing even an unknown service or bad arguments: the fault comes first.
      {{"-setwebproxy", "Nope"}, 7, 0, kInvalid},
  };
  SimMachine machine(kServices);
  machine.env()["NETWORKSETUP_SIM_FAIL"] =
      "-setwebproxy:7, -setautoproxyurl,-setproxybypassdomains:KILL";
  machine.env()["NETWORKSETUP_SIM_DELAY_MS"] = "10000";  // never taken by a failing invocation
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = machine.Sim(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
  }
  std::vector<LogEntry> log = machine.Log();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].args, cases[i].args);
    EXPECT_EQ(log[i].status, cases[i].signal ? 137 : cases[i].status);
    EXPECT_EQ(log[i].killed, cases[i].signal != 0);
    EXPECT_LT(log[i].end - log[i].start, 5'000'000'000);
  }

  machine.env().erase("NETWORKSETUP_SIM_DELAY_MS");
  ExpectOutput(machine.Sim({"-setwebproxystate", "Wi-Fi", "on"}), "");  // other options work
  machine.env().erase("NETWORKSETUP_SIM_FAIL");
  EXPECT_EQ(machine.Sim({"-getautoproxyurl", "Wi-Fi"}).out, "URL: (null)\nEnabled: No\n");
  EXPECT_EQ(machine.Sim({"-getproxybypassdomains", "Wi-Fi"}).out,
            "There aren't any bypass domains set on Wi-Fi.\n");
  EXPECT_EQ(machine.Sim({"-getwebproxy", "Wi-Fi"}).out,
            "Enabled: Yes\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
}

TEST(SimTest, DelayAndPerOptionSlowness) {
  struct Case {
    std::string delay, slow;
    Args args;
    int64_t at_least_ms, under_ms;
  };
  const Case cases[] = {
      {"400", "", {"-getproxyautodiscovery", "Wi-Fi"}, 400, 1'000'000},
      {"", "-getautoproxyurl:400", {"-getautoproxyurl", "Wi-Fi"}, 400, 1'000'000},
      {"10000", "-getwebproxy:0", {"-getwebproxy", "Wi-Fi"}, 0, 5'000},
      {"", "-getwebproxy:10000", {"-getautoproxyurl", "Wi-Fi"}, 0, 5'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimMachine machine(kServices);
    if (!c.delay.empty()) machine.env()["NETWORKSETUP_SIM_DELAY_MS"] = c.delay;
    if (!c.slow.empty()) machine.env()["NETWORKSETUP_SIM_SLOW"] = c.slow;
    EXPECT_EQ(machine.Sim(c.args).status, 0);
    std::vector<LogEntry> log = machine.Log();
    ASSERT_EQ(log.size(), 1u);
    int64_t ms = (log[0].end - log[0].start) / 1'000'000;
    EXPECT_GE(ms, c.at_least_ms);
    EXPECT_LT(ms, c.under_ms);
  }
}

TEST(SimTest, LogKeepsEveryArgumentAsJson) {
  SimMachine machine(kServices);
  const Args args = {"-setproxybypassdomains", "Wi-Fi",  "", "q\"b\\s/", "中文",
                     "tab\tnl\n\x01",          "bad\xff"};
  ExpectOutput(machine.Sim(args), "");
  ExpectOutput(machine.Sim({"-getwebproxy", "Nope"}), Unknown("Nope"), 4);
  std::vector<LogEntry> log = machine.Log();
  ASSERT_EQ(log.size(), 2u);
  Args logged = args;
  logged.back() = "bad\xEF\xBF\xBD";  // a byte that is not UTF-8 is logged as U+FFFD
  EXPECT_EQ(log[0].args, logged);
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(log[1].args, (Args{"-getwebproxy", "Nope"}));
  EXPECT_EQ(log[1].status, 4);
  for (const LogEntry& e : log) {
    EXPECT_GT(e.start, 1'500'000'000'000'000'000);  // nanoseconds, after 2017
    EXPECT_LE(e.start, e.end);
    EXPECT_FALSE(e.killed);
  }
  EXPECT_LE(log[0].end, log[1].start);
  machine.ClearLog();
  EXPECT_TRUE(machine.Log().empty());
}

TEST(SimTest, ConcurrentWritersLoseNoUpdate) {
  // Ten services, four writers each (three kinds and the bypass list), all
  // started at once on a state that does not exist yet, with readers among them.
  constexpr int kServiceCount = 10;
  std::string list;
  for (int i = 0; i < kServiceCount; ++i) list += fmt::format("S{}=en{};", i, i);
  SimMachine machine(list);
  const char* setters[] = {"-setwebproxy", "-setsecurewebproxy", "-setsocksfirewallproxy"};
  std::vector<Args> invocations;
  for (int i = 0; i < kServiceCount; ++i) {
    std::string service = fmt::format("S{}", i);
    for (int k = 0; k < 3; ++k)
      invocations.push_back(
          {setters[k], service, fmt::format("h{}-{}", i, k), fmt::format("{}", 1000 + 10 * i + k)});
    invocations.push_back({"-setproxybypassdomains", service, fmt::format("d{}.com", i), "x.org"});
    invocations.push_back({"-getwebproxy", service});
  }
  std::vector<RunResult> results(invocations.size());
  std::vector<std::thread> threads;
  for (std::size_t n = 0; n < invocations.size(); ++n)
    threads.emplace_back([&, n] { results[n] = machine.Sim(invocations[n]); });
  for (std::thread& t : threads) t.join();

  for (std::size_t n = 0; n < invocations.size(); ++n) {
    EXPECT_EQ(results[n].status, 0) << results[n].out << results[n].err;
    if (invocations[n][0] == "-getwebproxy") {
      std::string set =
          fmt::format("Enabled: Yes\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                      fmt::format("h{}-0", n / 5), 1000 + 10 * (n / 5));
      EXPECT_TRUE(results[n].out == kProxyOff || results[n].out == set) << results[n].out;
    }
  }
  const char* getters[] = {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"};
  for (int i = 0; i < kServiceCount; ++i) {
    std::string service = fmt::format("S{}", i);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(
          machine.Sim({getters[k], service}).out,
          fmt::format("Enabled: Yes\nServer: h{}-{}\nPort: {}\nAuthenticated Proxy Enabled: 0\n", i,
                      k, 1000 + 10 * i + k));
    EXPECT_EQ(machine.Sim({"-getproxybypassdomains", service}).out,
              fmt::format("d{}.com\nx.org\n", i));
  }
  EXPECT_EQ(machine.Log().size(), invocations.size() + 4 * kServiceCount);
}

}  // namespace
