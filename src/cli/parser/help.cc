/*
 * Builds the help page as one string from top to bottom: description, usage lines, subcommands,
 * own flags, inherited flags and a closing hint. Sections without content are left out. Each
 * section brings the line breaks in front of it, and FlagTable returns its text without a final
 * one, so the sections join with one empty line between them.
 */
#include "cli/parser/help.h"

#include <algorithm>

#include "base/text.h"

namespace cli {
namespace {

// The subcommands' names are padded to a common width of at least this.
constexpr size_t kMinNameWidth = 11;

// The range from tab to carriage return also covers line feed, vertical tab and form feed,
// whatever the locale.
std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// One line per flag, sorted by long name, the usage texts in one column:
//   -d, --dev string   device name
//       --verbose      say more (default true)
std::string FlagTable(std::vector<const Flag*> flags) {
  std::ranges::sort(flags, {}, &Flag::name);
  std::vector<std::string> lefts;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Six blanks take the place of the letter, its comma and the blanks around them, so the long
    // names line up.
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (f->kind == Flag::Kind::kString) left += f->list_target ? " stringArray" : " string";
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  // Three blanks follow the longest left part. In the example above the left parts are 18 and 15
  // characters long, so the gaps are 3 and 6 and both usage texts start after 21 characters.
  const std::string indent(width + 3, ' ');
  std::string table;
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    table += lefts[i];
    table.append(width - lefts[i].size() + 3, ' ');
    for (char c : f.usage) {  // a usage text of several lines keeps to its column
      table += c;
      if (c == '\n') table += indent;
    }
    if (f.kind == Flag::Kind::kString && !f.default_value.empty())
      table += " (default " + corvane::Quote(f.default_value) + ")";
    if (f.kind == Flag::Kind::kBool && !f.default_value.empty() && f.default_value != "false")
      table += " (default " + f.default_value + ")";
    table += '\n';
  }
  return std::string(TrimRightSpace(table));
}

}  // namespace

std::string UsageText(const Command& cmd) {
  const std::string path = cmd.Path();
  const std::vector<const Command*> listed = cmd.ListedCommands();
  std::string text = "Usage:";
  if (cmd.runnable()) text += "\n  " + path + " [flags]";
  if (!listed.empty()) {
    text += "\n  " + path + " [command]";
    size_t width = kMinNameWidth;
    for (const Command* c : listed) width = std::max(width, c->name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      text += "\n  " + c->name();
      // The extra 1 keeps a blank after the longest name; a name of ten letters at the minimum
      // width gets two.
      text.append(width - c->name().size() + 1, ' ');
      text += c->short_desc();
    }
  }
  if (std::vector<const Flag*> own = cmd.OwnFlags(); !own.empty()) text += "\n\nFlags:\n" + FlagTable(own);
  if (std::vector<const Flag*> inherited = cmd.InheritedFlags(); !inherited.empty())
    text += "\n\nGlobal Flags:\n" + FlagTable(inherited);
  if (!listed.empty()) text += "\n\nUse \"" + path + " [command] --help\" for more information about a command.";
  text += '\n';
  return text;
}

std::string HelpPage(const Command& cmd) {
  // A description of nothing but blanks counts as none.
  std::string_view desc = TrimRightSpace(cmd.short_desc());
  return desc.empty() ? UsageText(cmd) : std::string(desc) + "\n\n" + UsageText(cmd);
}

}  // namespace cli
