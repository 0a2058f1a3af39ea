// The command line as a user meets it: the built corvane against a
// simulated machine, both streams and the exit status checked byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/snapshot.h"
#include "harness.h"

namespace {

using support::RunResult;
using support::SimMachine;

const std::string kRootUsage =
    "Usage:\n"
    "  corvane [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  disable     取消代理设置\n"
    "  help        Help about any command\n"
    "  pac         设置 PAC 代理\n"
    "  proxy       设置系统代理\n"
    "  restore     按快照恢复代理设置\n"
    "  server      启动监听服务\n"
    "  status      查看当前代理设置\n"
    "  watch       监视代理设置的变化，每次变化输出一行 JSON\n"
    "\n"
    "Flags:\n"
    "  -d, --device string        指定网络设备\n"
    "  -h, --help                 help for corvane\n"
    "  -a, --only-active-device   仅对活跃的网络设备生效\n"
    "\n"
    "Use \"corvane [command] --help\" for more information about a command.\n";
const std::string kRootHelp = "系统代理设置工具\n\n" + kRootUsage;

const std::string kGlobalFlags =
    "Global Flags:\n"
    "  -d, --device string        指定网络设备\n"
    "  -a, --only-active-device   仅对活跃的网络设备生效\n";

const std::string kStatusUsage =
    "Usage:\n  corvane status [flags]\n\nFlags:\n      --all    查看所有网络服务的全部代理设置\n"
    "  -h, --help   help for status\n\n" + kGlobalFlags;

const std::string kAllOff =
    "{\n"
    "  \"proxy\": {\n"
    "    \"enable\": false,\n"
    "    \"same_for_all\": false,\n"
    "    \"servers\": {},\n"
    "    \"bypass\": \"\"\n"
    "  },\n"
    "  \"pac\": {\n"
    "    \"enable\": false,\n"
    "    \"url\": \"\"\n"
    "  }\n"
    "}\n";

struct Expect {
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

// A rejection: the report and the usage on standard error, the text again on
// standard output, status 1.
Expect Rejected(std::vector<std::string> args, const std::string& text, const std::string& usage) {
  return {std::move(args), text + "\n", "Error: " + text + "\n" + usage + "\n", 1};
}

TEST(CommandLine, HelpAndRejections) {
  const std::string statuText = "unknown command \"statu\" for \"corvane\"\n\nDid you mean this?\n\tstatus\n";
  const Expect cases[] = {
      {{}, kRootHelp, "", 0},
      {{"-a", "-d", "Wi-Fi"}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"status", "-h"}, "查看当前代理设置\n\n" + kStatusUsage, "", 0},
      {{"help", "status"}, "查看当前代理设置\n\n" + kStatusUsage, "", 0},
      {{"server", "--help"},
       "启动监听服务\n\nUsage:\n  corvane server [flags]\n\nFlags:\n"
       "      --allow-client stringArray    仅允许满足此要求的客户端更改设置（可多次给出；macOS 上为代码签名要求，其他系统上为 sha256:可执行文件的摘要）\n"
       "      --allow-clients-file string   从此文件读取更多 --allow-client 要求（每行一个，# 开头的行为注释）\n"
       "      --check-interval string       守护设置或推送事件时，文件未变也每隔这么多秒重新读取一次 (default \"60\")\n"
       "      --group string                仅允许 root 和该用户组的成员连接\n"
       "  -h, --help                        help for server\n"
       "  -l, --listen string               监听地址 (default \"/tmp/ferrule-helper.sock\")\n"
       "      --log-file string             日志文件（收到 SIGHUP 时重新打开）\n"
       "      --state-dir string            保存用户原有设置的目录（默认：系统位置）\n"
       "      --tool-timeout string         每次调用 networksetup 的时限（如 30s、500ms） (default \"30s\")\n"
       "      --watch-file string           守护设置或推送事件时监视的系统网络设置文件 (default \"/Library/Preferences/SystemConfiguration/preferences.plist\")\n\n" +
           kGlobalFlags,
       "", 0},
      {{"help", "watch"},
       "监视代理设置的变化，每次变化输出一行 JSON\n\nUsage:\n  corvane watch [flags]\n\nFlags:\n"
       "      --check-interval string   文件未变时也每隔这么多秒重新读取一次 (default \"60\")\n"
       "  -h, --help                    help for watch\n"
       "      --initial                 先输出一行当前的全部设置\n"
       "      --watch-file string       系统保存网络设置的文件，它被替换时重新读取 (default "
       "\"/Library/Preferences/SystemConfiguration/preferences.plist\")\n\n" +
           kGlobalFlags,
       "", 0},
      {{"proxy", "-h"},
       "设置系统代理\n\nUsage:\n  corvane proxy [flags]\n\nFlags:\n"
       "  -b, --bypass string   绕过地址\n"
       "  -h, --help            help for proxy\n"
       "  -s, --server string   代理服务器地址\n\n" +
           kGlobalFlags,
       "", 0},
      {{"help", "nosuch"}, "", "Unknown help topic [`nosuch`]\n" + kRootUsage, 0},
      {{"help", "nosuch", "x y"}, "", "Unknown help topic [`nosuch` `x y`]\n" + kRootUsage, 0},
      {{"statu"}, statuText + "\n", "Error: " + statuText + "\nRun 'corvane --help' for usage.\n", 1},
      {{"-a", "nosuch"},
       "unknown command \"nosuch\" for \"corvane\"\n",
       "Error: unknown command \"nosuch\" for \"corvane\"\nRun 'corvane --help' for usage.\n", 1},
      Rejected({"--version"}, "unknown flag: --version", kRootUsage),
      Rejected({"status", "--bogus=1"}, "unknown flag: --bogus", kStatusUsage),
      Rejected({"status", "-ax"}, "unknown shorthand flag: 'x' in -x", kStatusUsage),
      Rejected({"status", "-d"}, "flag needs an argument: 'd' in -d", kStatusUsage),
      Rejected({"status", "--device"}, "flag needs an argument: --device", kStatusUsage),
      Rejected({"status", "-a=maybe"},
               "invalid argument \"maybe\" for \"-a, --only-active-device\" flag: parsing \"maybe\": invalid syntax",
               kStatusUsage),
  };
  SimMachine machine;
  for (const Expect& c : cases) {
    RunResult r = machine.Corvane(c.args);
    std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.status, c.status) << line;
  }
  // Help and rejections never reach the tool.
  EXPECT_TRUE(machine.Log().empty());
}

TEST(Status, FreshServiceIsAllOff) {
  SimMachine machine;
  RunResult r = machine.Corvane({"status"});
  EXPECT_EQ(r.out, kAllOff);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Status, SpellingsOfOneCommandLine) {
  SimMachine machine;
  ASSERT_EQ(machine.Sim({"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setproxybypassdomains", "Wi-Fi", "localhost", "*.local"}).status, 0);
  ASSERT_EQ(machine.Sim({"-setsocksfirewallproxy", "USB 10/100/1000 LAN", "::1", "1080"}).status, 0);
  const std::string wifi =
      "{\n  \"proxy\": {\n    \"enable\": true,\n    \"same_for_all\": false,\n    \"servers\": {\n"
      "      \"http_server\": \"127.0.0.1:7890\"\n    },\n    \"bypass\": \"localhost,*.local\"\n  },\n"
      "  \"pac\": {\n    \"enable\": false,\n    \"url\": \"\"\n  }\n}\n";
  const std::string usb =
      "{\n  \"proxy\": {\n    \"enable\": true,\n    \"same_for_all\": false,\n    \"servers\": {\n"
      "      \"socks_server\": \"::1:1080\"\n    },\n    \"bypass\": \"\"\n  },\n"
      "  \"pac\": {\n    \"enable\": false,\n    \"url\": \"\"\n  }\n}\n";
  const struct {
    std::vector<std::string> args;
    const std::string& want;
  } cases[] = {
      {{"status"}, wifi},
      {{"-a", "status"}, wifi},
      {{"status", "-a"}, wifi},
      {{"status", "--only-active-device=true"}, wifi},
      {{"status", "-a", "false"}, wifi},
      {{"status", "more", "words"}, wifi},
      {{"-d", "USB 10/100/1000 LAN", "status"}, usb},
      {{"status", "-d", "USB 10/100/1000 LAN"}, usb},
      {{"status", "--device=USB 10/100/1000 LAN"}, usb},
      {{"-ad", "USB 10/100/1000 LAN", "status"}, usb},
  };
  for (const auto& c : cases) {
    RunResult r = machine.Corvane(c.args);
    EXPECT_EQ(r.out, c.want) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Status, QueryFailureIsALineAndStatusZero) {
  SimMachine machine("VPN=;*Off=en9");
  RunResult r = machine.Corvane({"status", "-a"});
  EXPECT_EQ(r.out, "查询代理设置失败： 未找到活跃的网络服务\n");
  EXPECT_EQ(r.status, 0);

  machine.env()["PATH"] = "/nonexistent";
  r = machine.Corvane({"status"});
  EXPECT_EQ(r.out,
            "查询代理设置失败： 无法执行 networksetup 命令: exec: \"networksetup\": executable file not found "
            "in $PATH\n");
  EXPECT_EQ(r.status, 0);
}

// Texts from outside in a failure line (a snapshot's service names, its
// file's name) reach the terminal escaped as the log escapes them: no
// escape sequence, no second line, and otherwise the line as ever.
TEST(Restore, FailureLinesCarryNoControlCharacters) {
  SimMachine machine;
  const std::string gone = R"({"name":"Ev\u001b]0;pwned\u0007il\u001b[2J\r\nx\u0085y",)"
                           R"("web":{"enable":false,"host":"","port":0,"authenticated":false},)"
                           R"("secure_web":{"enable":false,"host":"","port":0,"authenticated":false},)"
                           R"("socks":{"enable":false,"host":"","port":0,"authenticated":false},"bypass":[],)"
                           R"("pac":{"enable":false,"url":""},"auto_discovery":false})";
  const struct {
    std::vector<std::string> args;
    std::string input, want;
  } cases[] = {
      {{"restore", "-"}, R"({"services":[)" + gone + "]}",
       "恢复代理设置失败： 以下设置未恢复：服务 Ev\\x1b]0;pwned\\x07il\\x1b[2J\\r\\nx\\u0085y 已不存在\n"},
      {{"restore", machine.dir() + "/snap\x1b[31m.json"}, "",
       "恢复代理设置失败： 无法读取快照文件 " + machine.dir() + "/snap\\x1b[31m.json: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = machine.Corvane(c.args, c.input);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.status, 0);
  }
}

// A snapshot is read up to the size the server keeps at most, from a file,
// standard input or a device that never ends alike; a larger one is refused
// before anything is changed.
TEST(Restore, ASnapshotLargerThanTheBoundIsRefused) {
  SimMachine machine;
  const std::string kEmpty = R"({"services":[]})";
  const std::string at_bound = kEmpty + std::string(corvane::kMaxSnapshotFileBytes - kEmpty.size(), ' ');
  const std::string over = at_bound + " ";
  const std::string big_file = machine.dir() + "/big.json";
  std::ofstream(big_file, std::ios::binary) << over;
  const std::string bound_file = machine.dir() + "/bound.json";
  std::ofstream(bound_file, std::ios::binary) << at_bound;
  const auto refused = [](const std::string& name) {
    return fmt::format("恢复代理设置失败： 无法读取快照文件 {}: larger than {} bytes\n", name,
                       corvane::kMaxSnapshotFileBytes);
  };
  const struct {
    std::vector<std::string> args;
    std::string input, want;
  } cases[] = {
      {{"restore", "/dev/zero"}, "", refused("/dev/zero")},
      {{"restore", "-"}, over, refused("-")},
      {{"restore", big_file}, "", refused(big_file)},
      {{"restore", bound_file}, "", "代理设置已恢复"},
      {{"restore", "-"}, at_bound, "代理设置已恢复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    machine.ClearLog();
    const RunResult r = machine.Corvane(c.args, c.input);
    EXPECT_TRUE(r.out.starts_with(c.want)) << r.out;
    EXPECT_EQ(r.status, 0);
    for (const auto& entry : machine.Log()) EXPECT_FALSE(entry.args[0].starts_with("-set")) << entry.args[0];
  }
}

}  // namespace

namespace {

// The completion scripts ask the program itself; service names come from the
// machine's live list, the disabled marker removed.
TEST(Completion, OffersSubcommandsAndLiveServiceNames) {
  SimMachine machine("Wi-Fi=en0;*Bluetooth PAN=en5;USB 10/100/1000 LAN=en7");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "st"}, "status\t查看当前代理设置\n:4\n"},
      {{"__completeNoDesc", "p"}, "pac\nproxy\n:4\n"},
      {{"__complete", "w"}, "watch\t监视代理设置的变化，每次变化输出一行 JSON\n:4\n"},
      {{"__completeNoDesc", "watch", "--"},
       "--check-interval\n--device\n--help\n--initial\n--only-active-device\n--watch-file\n:4\n"},
      {{"__complete", "status", "-d", ""}, "Wi-Fi\nBluetooth PAN\nUSB 10/100/1000 LAN\n:4\n"},
      {{"__complete", "-d", "B"}, "Bluetooth PAN\n:4\n"},
      {{"__complete", "proxy", "--device=U"}, "--device=USB 10/100/1000 LAN\n:4\n"},
  };
  for (const auto& c : cases) {
    RunResult r = machine.Corvane(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0);
  }
  // Asking for candidates runs no action: only the listing was read.
  for (const auto& entry : machine.Log()) EXPECT_EQ(entry.args[0], "-listallnetworkservices");
}

}  // namespace
