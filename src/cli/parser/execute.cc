// Execute: from the process arguments to one action, a help page, or a
// rejection.
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/parser/builtins.h"
#include "cli/parser/command.h"
#include "cli/parser/complete.h"
#include "cli/parser/find.h"
#include "cli/parser/flag_parse.h"
#include "cli/parser/help.h"
#include "cli/parser/suggest.h"

namespace cli {
namespace {

// Points the tree at the run's streams, and back at the defaults after.
class StreamScope {
 public:
  StreamScope(Command& root, std::ostream& out, std::ostream& err) : root_(root) { root.SetStreams(&out, &err); }
  ~StreamScope() { root_.SetStreams(nullptr, nullptr); }
  StreamScope(const StreamScope&) = delete;
  StreamScope& operator=(const StreamScope&) = delete;

 private:
  Command& root_;
};

}  // namespace

corvane::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  // Declared first so that its destructor puts the default streams back on every way out, the
  // early returns and an exception from an action included.
  StreamScope streams(root, out, err);
  // The lookup and a completion request both search the tree, so the built-in commands have to be
  // in it before either runs.
  AddBuiltins(root);

  // Checked ahead of the lookup, since the words after the request word are a line to complete and
  // not a command to run.
  if (!args.empty() && (args[0] == kCompleteRequest || args[0] == kCompleteRequestNoDesc)) {
    AnswerCompletion(root, {args.begin() + 1, args.end()}, args[0] == kCompleteRequest, out);
    return {};
  }

  const Found found = FindCommand(root, args);
  Command& cmd = *found.command;
  if (found.unknown) {
    const std::string text = fmt::format("unknown command {} for {}{}", corvane::Quote(*found.unknown),
                                         corvane::Quote(cmd.Path()), Suggestions(cmd, *found.unknown));
    err << "Error: " << text << "\nRun '" << cmd.Path() << " --help' for usage.\n";
    return corvane::Fail(text);
  }
  corvane::Result<std::vector<std::string>> positional = ParseFlags(cmd, found.rest);
  if (!positional) {
    err << "Error: " << positional.error().text() << '\n' << UsageText(cmd) << '\n';
    return std::unexpected(std::move(positional.error()));
  }
  // Flags are parsed before this test, so `--help` beside an unknown flag is rejected. Words given
  // to a command with neither action nor subcommands end here too, at its help page.
  if (cmd.help_requested() || !cmd.runnable()) {
    out << HelpPage(cmd);
    return {};
  }
  cmd.Run(*positional);
  return {};
}

}  // namespace cli
