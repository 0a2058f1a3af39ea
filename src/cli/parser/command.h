// A command-line parser with subcommands: a tree of commands, each with
// flags of its own and flags that its descendants inherit, and one entry,
// Execute, that picks the command named by the arguments, fills the flag
// values and runs that command's action.
//
// It follows the conventions users know from the common Go command-line
// tools, texts included:
//   - flags may stand before and after the subcommand's name: `--name=value`,
//     `--name value`, `-n value`, `-nvalue`, `-n=value`, letters grouped as in
//     `-ad value`; a boolean flag takes a value only in the joined form
//     (`-a=false`), and `--` ends the flags;
//   - every command has `--help/-h`; Execute adds the commands `help` and
//     `completion` (with `bash`, `zsh`, `fish` and `powershell`) to the root;
//   - a mistyped subcommand gets suggestions.
//
// Building a tree:
//
//   bool all = false;
//   cli::Command root("tool", "A small tool");
//   cli::Flag flag;
//   flag.name = "all";
//   flag.shorthand = 'a';
//   flag.kind = cli::Flag::Kind::kBool;
//   flag.usage = "act on everything";
//   flag.bool_target = &all;
//   root.AddPersistentFlag(std::move(flag));
//   root.AddCommand(std::make_unique<cli::Command>(
//       "run", "Run the job", [&](cli::Command& cmd, const std::vector<std::string>& args) {...}));
//   corvane::Status s = cli::Execute(root, args, std::cout, std::cerr);
//
// Nothing here does work before Execute is called: building the tree only
// stores what it is given.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace cli {

struct Flag {
  enum class Kind { kBool, kString };

  std::string name;    // long name, used as --name
  char shorthand = 0;  // letter, used as -x; 0 for none
  Kind kind = Kind::kString;
  std::string usage;          // one line for the help page
  std::string default_value;  // shown on the help page unless "" (or "false" for a boolean)

  // Where the parser writes the value; may be null. Adding the flag to a
  // command writes the default there first.
  bool* bool_target = nullptr;
  std::string* string_target = nullptr;
  // A string flag with a list target may be given again and again: each
  // value is appended (a "stringArray" on the help page).
  std::vector<std::string>* list_target = nullptr;

  // Offers values for this flag to shell completion, given what the user
  // has typed of the value so far. Values that do not start with the typed
  // text are dropped by the caller, so returning every value is fine.
  std::function<std::vector<std::string>(std::string_view prefix)> complete_values;
};

class Command {
 public:
  // What a command does. `args` are the words left over after the command's
  // name and the flags (and every word after `--`).
  using Action = std::function<void(Command&, const std::vector<std::string>& args)>;

  // A command without an action prints its help page when run.
  Command(std::string name, std::string short_desc, Action action = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it. Names must be unique among siblings.
  Command& AddCommand(std::unique_ptr<Command> child);

  // Adds a flag of this command only. Long names and letters must be
  // unique on the command and its ancestors' persistent flags.
  void AddFlag(Flag flag);
  // Adds a flag that this command and every descendant accept.
  void AddPersistentFlag(Flag flag);

  const std::string& name() const { return name_; }
  const std::string& short_desc() const { return short_desc_; }
  bool runnable() const { return static_cast<bool>(action_); }
  // Replaces what the command does, for instance to run a tree whose
  // actions must not take effect.
  void SetAction(Action action) { action_ = std::move(action); }
  Command* parent() const { return parent_; }
  Command& Root();
  // The names from the root down, joined by blanks: "tool run".
  std::string Path() const;

  // The streams Execute was given: help pages, scripts and what actions
  // print go to out(), reports to err(). Outside Execute: std::cout and
  // std::cerr.
  std::ostream& out();
  std::ostream& err();

  // --- Used by the parser itself. ---

  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  Command* FindChild(std::string_view name) const;
  // The subcommands a user is shown, sorted by name: those that do
  // something, that is that have an action or listed subcommands.
  std::vector<const Command*> ListedCommands() const;

  // The flags declared on this command, local and persistent.
  std::vector<const Flag*> OwnFlags() const;
  // The ancestors' persistent flags that no nearer flag of the same name
  // hides.
  std::vector<const Flag*> InheritedFlags() const;
  // Own flags, then inherited ones: every flag the command accepts.
  std::vector<const Flag*> AllFlags() const;
  // Looks a flag up among the command's own and inherited flags.
  const Flag* LookupFlag(std::string_view name) const;
  const Flag* LookupShorthand(char letter) const;

  // Gives the command its `--help/-h` flag, unless one of that name exists
  // (the letter only when no other flag uses it), and clears the request
  // of an earlier run.
  void PrepareHelpFlag();
  bool help_requested() const { return help_requested_; }

  void Run(const std::vector<std::string>& args) { action_(*this, args); }

  // Execute points the tree at its streams for the length of a run.
  void SetStreams(std::ostream* out, std::ostream* err) { out_ = out, err_ = err; }

 private:
  static void WriteDefault(const Flag& flag);

  std::string name_;
  std::string short_desc_;
  Action action_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<Flag> local_flags_;
  std::vector<Flag> persistent_flags_;
  bool help_requested_ = false;
  std::ostream* out_ = nullptr;  // set on the root only
  std::ostream* err_ = nullptr;
};

// Parses `args` (the process arguments after the program's name) against
// the tree under `root` and runs at most one action. Help pages, completion
// scripts and completion answers go to `out`, rejection reports to `err`.
// Returns an error only when the command line is rejected; its text is the
// report's message, which the caller prints once more. Adds the built-in
// commands and help flags to the tree on its first call.
//
// Shell completion: the scripts that `completion <shell>` prints call the
// program back as `<prog> __complete <words...>` (`__completeNoDesc` for
// scripts made with --no-descriptions); see complete.h for the answer.
corvane::Status Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err);

}  // namespace cli
