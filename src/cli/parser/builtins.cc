#include "cli/parser/builtins.h"

#include <memory>
#include <ostream>

#include "base/text.h"
#include "cli/parser/find.h"
#include "cli/parser/help.h"
#include "cli/parser/scripts.h"

namespace cli {
namespace {

// A word in back quotes when that reads unchanged (no back quote, no control
// character but tab, valid UTF-8), else in double quotes with escapes.
std::string BackQuote(std::string_view word) {
  std::string plain;  // the word without the characters Quote escapes but back quotes keep
  for (char c : word)
    if (c != '"' && c != '\\' && c != '\t') plain += c;
  if (word.find('`') == std::string_view::npos && corvane::Quote(plain) == "\"" + plain + "\"") {
    // Appended piece by piece: GCC 12 at -O3 mistakes a prepend for an
    // overlapping copy (-Wrestrict).
    std::string quoted(1, '`');
    quoted.append(word);
    quoted += '`';
    return quoted;
  }
  return corvane::Quote(word);
}

// help [command...]: the help page of the command the words name.
void RunHelp(Command& help, const std::vector<std::string>& args) {
  Command& root = help.Root();
  const Found found = FindCommand(root, args);
  if (!found.unknown) {
    help.out() << HelpPage(*found.command);
    return;
  }
  std::string topics;
  for (const std::string& a : args) {
    if (!topics.empty()) topics += ' ';
    topics += BackQuote(a);
  }
  help.err() << "Unknown help topic [" << topics << "]\n" << UsageText(root);
}

std::unique_ptr<Command> CompletionCommand() {
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  for (std::string_view shell : CompletionShells()) {
    // Owned by the action, which lives as long as the flag that points here.
    auto no_descriptions = std::make_shared<bool>(false);
    Command& cmd = completion->AddCommand(std::make_unique<Command>(
        std::string(shell), "Generate the autocompletion script for " + std::string(shell),
        [shell, no_descriptions](Command& self, const std::vector<std::string>&) {
          self.out() << CompletionScript(shell, self.Root().name(), !*no_descriptions);
        }));
    Flag flag;
    flag.name = "no-descriptions";
    flag.kind = Flag::Kind::kBool;
    flag.usage = "disable completion descriptions";
    flag.default_value = "false";
    flag.bool_target = no_descriptions.get();
    cmd.AddFlag(std::move(flag));
  }
  return completion;
}

void PrepareHelpFlags(Command& cmd) {
  cmd.PrepareHelpFlag();
  for (const auto& c : cmd.commands()) PrepareHelpFlags(*c);
}

}  // namespace

void AddBuiltins(Command& root) {
  if (!root.FindChild("help"))
    root.AddCommand(std::make_unique<Command>("help", "Help about any command", RunHelp));
  if (!root.FindChild("completion")) root.AddCommand(CompletionCommand());
  PrepareHelpFlags(root);
}

}  // namespace cli
