#include "cli/commands.h"

#include "cli/actions.h"
#include "engine/read.h"
#include "engine/settings_watch.h"

namespace corvane {
namespace {

cli::Flag TextFlag(std::string name, char letter, std::string usage, std::string* target,
                   std::string default_value = {}) {
  cli::Flag flag;
  flag.name = std::move(name);
  flag.shorthand = letter;
  flag.kind = cli::Flag::Kind::kString;
  flag.usage = std::move(usage);
  flag.default_value = std::move(default_value);
  flag.string_target = target;
  return flag;
}

cli::Flag BoolFlag(std::string name, char letter, std::string usage, bool* target) {
  cli::Flag flag;
  flag.name = std::move(name);
  flag.shorthand = letter;
  flag.kind = cli::Flag::Kind::kBool;
  flag.usage = std::move(usage);
  flag.default_value = "false";
  flag.bool_target = target;
  return flag;
}

// Offers the machine's network service names as values of --device (the
// parser keeps those that match what was typed).
std::vector<std::string> CompleteServiceNames(const Engine& engine) {
  Result<std::vector<std::string>> listed = ListServiceNames(engine);
  return listed ? std::move(*listed) : std::vector<std::string>{};
}

// Adds a subcommand whose action reads the flag values.
cli::Command& AddAction(cli::Command& root, std::string name, std::string description,
                        void (*run)(const FlagValues&), const FlagValues& flags) {
  return root.AddCommand(std::make_unique<cli::Command>(
      std::move(name), std::move(description),
      [run, &flags](cli::Command&, const std::vector<std::string>&) { run(flags); }));
}

}  // namespace

std::unique_ptr<cli::Command> BuildCommandTree(FlagValues& flags, Engine engine) {
  auto root = std::make_unique<cli::Command>("corvane", "系统代理设置工具");
  cli::Command& proxy = AddAction(*root, "proxy", "设置系统代理", RunProxy, flags);
  cli::Command& pac = AddAction(*root, "pac", "设置 PAC 代理", RunPac, flags);
  AddAction(*root, "disable", "取消代理设置", RunDisable, flags);
  cli::Command& status = AddAction(*root, "status", "查看当前代理设置", RunStatus, flags);
  cli::Command& server = AddAction(*root, "server", "启动监听服务", RunServer, flags);
  cli::Command& watch = root->AddCommand(std::make_unique<cli::Command>(
      "watch", "监视代理设置的变化，每次变化输出一行 JSON",
      [&flags](cli::Command&, const std::vector<std::string>&) { flags.exit_status = RunWatch(flags); }));
  // restore takes the snapshot's file (or - for standard input) as its word.
  root->AddCommand(std::make_unique<cli::Command>(
      "restore", "按快照恢复代理设置",
      [](cli::Command&, const std::vector<std::string>& args) { RunRestore(args); }));

  root->AddPersistentFlag(BoolFlag("only-active-device", 'a', "仅对活跃的网络设备生效", &flags.only_active_device));

  cli::Flag device = TextFlag("device", 'd', "指定网络设备", &flags.device);
  device.complete_values = [engine = std::move(engine)](std::string_view) { return CompleteServiceNames(engine); };
  root->AddPersistentFlag(std::move(device));

  proxy.AddFlag(TextFlag("server", 's', "代理服务器地址", &flags.server));
  proxy.AddFlag(TextFlag("bypass", 'b', "绕过地址", &flags.bypass));
  pac.AddFlag(TextFlag("url", 'u', "pac 地址", &flags.url));
  server.AddFlag(TextFlag("listen", 'l', "监听地址", &flags.listen, "/tmp/ferrule-helper.sock"));
  server.AddFlag(TextFlag("group", 0, "仅允许 root 和该用户组的成员连接", &flags.group));
  server.AddFlag(TextFlag("log-file", 0, "日志文件（收到 SIGHUP 时重新打开）", &flags.log_file));

  status.AddFlag(BoolFlag("all", 0, "查看所有网络服务的全部代理设置", &flags.all));
  server.AddFlag(TextFlag("state-dir", 0, "保存用户原有设置的目录（默认：系统位置）", &flags.state_dir));
  server.AddFlag(TextFlag("watch-file", 0, "守护设置或推送事件时监视的系统网络设置文件", &flags.watch_file,
                          kSystemPreferencesPath));
  server.AddFlag(TextFlag("tool-timeout", 0, "每次调用 networksetup 的时限（如 30s、500ms）", &flags.tool_timeout, "30s"));
  cli::Flag allow_client = TextFlag("allow-client", 0,
                                    "仅允许满足此要求的客户端更改设置（可多次给出；macOS 上为代码签名要求，"
                                    "其他系统上为 sha256:可执行文件的摘要）",
                                    nullptr);
  allow_client.list_target = &flags.allow_clients;
  server.AddFlag(std::move(allow_client));
  server.AddFlag(TextFlag("allow-clients-file", 0, "从此文件读取更多 --allow-client 要求（每行一个，# 开头的行为注释）",
                          &flags.allow_clients_file));
  server.AddFlag(TextFlag("check-interval", 0, "守护设置或推送事件时，文件未变也每隔这么多秒重新读取一次",
                          &flags.check_interval, "60"));
  watch.AddFlag(TextFlag("watch-file", 0, "系统保存网络设置的文件，它被替换时重新读取", &flags.watch_file,
                         kSystemPreferencesPath));
  watch.AddFlag(TextFlag("check-interval", 0, "文件未变时也每隔这么多秒重新读取一次", &flags.check_interval, "60"));
  watch.AddFlag(BoolFlag("initial", 0, "先输出一行当前的全部设置", &flags.initial));
  return root;
}

}  // namespace corvane
