// A made-up command tree for the parser's tests: the shapes of a real tool
// (global flags, subcommands with flags of their own, a default value, a
// flag with a value completer) and nothing else.
//
//   tool                  -a/--all (bool), -d/--dev (text, completes devices), both global
//     run    (action)     -s/--server (text)
//     serve  (action)     -l/--listen (text, default "/tmp/tool.sock")
//     show   (action)
//
// Every action prints one line to the run's standard output that shows the
// command and the values it got, such as:  tool run all dev="Wi-Fi" args=[x]
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/parser/command.h"

struct FakeCli {
  static constexpr std::string_view kDefaultListen = "/tmp/tool.sock";

  bool all = false;
  std::string dev, server, listen;
  cli::Command root{"tool", "A small tool"};

  FakeCli() {
    root.AddPersistentFlag(Bool("all", 'a', "act on every device"));
    cli::Flag dev_flag = Text("dev", 'd', "device name", &dev);
    dev_flag.complete_values = [](std::string_view) {
      return std::vector<std::string>{"Ethernet", "USB 10/100 LAN", "Wi-Fi"};
    };
    root.AddPersistentFlag(std::move(dev_flag));
    AddAction("run", "Run the job").AddFlag(Text("server", 's', "server address", &server));
    AddAction("serve", "Serve requests")
        .AddFlag(Text("listen", 'l', "listen address", &listen, std::string(kDefaultListen)));
    AddAction("show", "Show the settings");
  }
  FakeCli(const FakeCli&) = delete;
  FakeCli& operator=(const FakeCli&) = delete;

 private:
  static cli::Flag Make(std::string name, char letter, cli::Flag::Kind kind, std::string usage) {
    cli::Flag f;
    f.name = std::move(name);
    f.shorthand = letter;
    f.kind = kind;
    f.usage = std::move(usage);
    return f;
  }
  cli::Flag Bool(std::string name, char letter, std::string usage) {
    cli::Flag f = Make(std::move(name), letter, cli::Flag::Kind::kBool, std::move(usage));
    f.default_value = "false";
    f.bool_target = &all;
    return f;
  }
  static cli::Flag Text(std::string name, char letter, std::string usage, std::string* target,
                        std::string default_value = "") {
    cli::Flag f = Make(std::move(name), letter, cli::Flag::Kind::kString, std::move(usage));
    f.default_value = std::move(default_value);
    f.string_target = target;
    return f;
  }

  cli::Command& AddAction(std::string name, std::string desc) {
    return root.AddCommand(std::make_unique<cli::Command>(
        std::move(name), std::move(desc), [this](cli::Command& cmd, const std::vector<std::string>& args) {
          std::ostream& out = cmd.out();
          out << cmd.Path();
          if (all) out << " all";
          if (!dev.empty()) out << " dev=" << corvane::Quote(dev);
          if (!server.empty()) out << " server=" << corvane::Quote(server);
          if (listen != kDefaultListen) out << " listen=" << corvane::Quote(listen);
          if (!args.empty()) out << " args=" << corvane::BracketList(args);
          out << '\n';
        }));
  }
};
