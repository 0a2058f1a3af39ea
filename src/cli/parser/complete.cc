#include "cli/parser/complete.h"

#include <algorithm>
#include <ostream>

#include "cli/parser/find.h"
#include "cli/parser/flag_parse.h"

namespace cli {
namespace {

struct Candidate {
  std::string value;
  std::string_view description;
};

// Values for `flag` from its completer; `head` is the part of the word
// before the value (`--dev=`), kept in front of every candidate.
unsigned AddValues(const Flag* flag, std::string_view head, std::string_view typed,
                   std::vector<Candidate>& out) {
  if (!flag || flag->kind == Flag::Kind::kBool) return kCompleteNoFiles;
  if (!flag->complete_values) return 0;  // free text: file names may fit
  for (std::string& v : flag->complete_values(typed)) out.push_back({std::string(head) + v, {}});
  return kCompleteNoFiles;
}

unsigned AddFlagNames(const Command& cmd, std::string_view typed, std::vector<Candidate>& out) {
  std::vector<const Flag*> flags = cmd.AllFlags();
  std::ranges::sort(flags, {}, &Flag::name);
  for (const Flag* f : flags) {
    out.push_back({"--" + f->name, f->usage});
    if (f->shorthand && !typed.starts_with("--")) out.push_back({std::string("-") + f->shorthand, f->usage});
  }
  return kCompleteNoFiles;
}

unsigned AddCommands(const Command& cmd, std::vector<Candidate>& out) {
  for (const Command* c : cmd.ListedCommands()) out.push_back({c->name(), c->short_desc()});
  return kCompleteNoFiles;
}

// Collects the candidates for `cur` after `words`; returns the directive.
unsigned Collect(Command& root, const std::vector<std::string>& words, std::string_view cur,
                 std::vector<Candidate>& out) {
  const Found found = FindCommand(root, words);
  if (found.unknown) return kCompleteError;
  const Command& cmd = *found.command;

  // Is the current word the value of a flag at the end of `words`?
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return kCompleteNoFiles;  // only words for the action follow
    if (word.size() < 2 || word[0] != '-') continue;
    const FlagUse use = ScanFlagWord(cmd, word);
    if (use.value != FlagUse::Value::kNext) continue;
    if (i + 1 == words.size()) return AddValues(use.flag, "", cur, out);
    ++i;
  }

  if (cur.starts_with('-')) {
    const FlagUse use = ScanFlagWord(cmd, cur);
    if (use.value == FlagUse::Value::kJoined)
      return AddValues(use.flag, cur.substr(0, use.value_start), cur.substr(use.value_start), out);
    return AddFlagNames(cmd, cur, out);
  }
  // `help` completes the names of the command that its words reach.
  if (cmd.parent() == &root && cmd.name() == "help") {
    const Found topic = FindCommand(root, found.rest);
    return topic.unknown ? kCompleteNoFiles : AddCommands(*topic.command, out);
  }
  return AddCommands(cmd, out);
}

}  // namespace

void AnswerCompletion(Command& root, std::vector<std::string> words, bool descriptions, std::ostream& out) {
  const std::string cur = words.empty() ? "" : std::move(words.back());
  if (!words.empty()) words.pop_back();
  std::vector<Candidate> candidates;
  const unsigned directive = Collect(root, words, cur, candidates);
  for (const Candidate& c : candidates) {
    // A line break would end the line early; a tab would start a description.
    if (!c.value.starts_with(cur) || c.value.find_first_of("\t\n") != std::string::npos) continue;
    out << c.value;
    if (descriptions && !c.description.empty())
      out << '\t' << c.description.substr(0, c.description.find('\n'));
    out << '\n';
  }
  out << ':' << directive << '\n';
}

}  // namespace cli
