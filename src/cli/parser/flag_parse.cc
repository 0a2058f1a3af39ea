/*
 * Turns flag words into values written through the pointers that the flags hold, and hands back
 * the remaining words. ParseFlags moves a cursor over the words and gives each flag word to the
 * long or the short parser, which may push the cursor onto the following word to take it as a
 * value. ScanFlagWord finds where a value sits without writing it, for the command lookup and for
 * completion. Its rules and the parsers' have to change together, or a flag's value could be
 * mistaken for a subcommand.
 */
#include "cli/parser/flag_parse.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace cli {
namespace {

using corvane::Fail;
using corvane::Quote;
using corvane::Status;

constexpr std::string_view kTrueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view kFalseWords[] = {"0", "f", "F", "FALSE", "false", "False"};

// A flag letter in single quotes, as Go's %q prints a byte: the byte is
// read as the code point of the same number.
std::string QuoteLetter(char letter) {
  // As unsigned char, a byte such as 0xE9 stays 233; where char is signed it would be negative and
  // pass the `< 0x20` test.
  const auto c = static_cast<unsigned char>(letter);
  std::string body;
  switch (c) {
    case '\'': body = "\\'"; break;
    case '\\': body = "\\\\"; break;
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        body = fmt::format("\\x{:02x}", c);
      } else if (c < 0x7F) {
        body = std::string(1, letter);
      } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        body = fmt::format("\\u{:04x}", c);
      } else {  // a printable Latin-1 character, in UTF-8
        // Code points 0xA1 to 0xFF take two bytes in UTF-8: 0xE9 gives 0xC3 and 0xA9.
        body = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
  }
  return "'" + body + "'";
}

// The flag as error texts name it: "-a, --all", or "--all" without a letter.
std::string FlagTitle(const Flag& flag) {
  return flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name) : "--" + flag.name;
}

// A text is stored as it stands; a boolean must match one of the listed words exactly. A null
// target drops the value, yet a bad boolean is still rejected.
Status SetFlag(const Flag& flag, std::string_view value) {
  if (flag.kind == Flag::Kind::kString) {
    if (flag.string_target) *flag.string_target = value;
    if (flag.list_target) flag.list_target->emplace_back(value);
    return {};
  }
  bool b;
  if (std::ranges::find(kTrueWords, value) != std::end(kTrueWords)) {
    b = true;
  } else if (std::ranges::find(kFalseWords, value) != std::end(kFalseWords)) {
    b = false;
  } else {
    return Fail(fmt::format("invalid argument {} for {} flag: parsing {}: invalid syntax", Quote(value),
                            Quote(FlagTitle(flag)), Quote(value)));
  }
  if (flag.bool_target) *flag.bool_target = b;
  return {};
}

// The next word, consumed as a value; null at the end.
struct Words {
  const std::vector<std::string>& all;
  size_t pos = 0;
  // Leaves pos on the word it returns, so the loop in ParseFlags steps past it: from pos 0 of
  // `--dev x run` it returns `x`, and the loop goes on at `run`.
  const std::string* TakeNext() { return pos + 1 < all.size() ? &all[++pos] : nullptr; }
};

// --name, --name=value, --name value.
Status ParseLong(const Command& cmd, std::string_view word, Words& words) {
  std::string_view name = word.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(fmt::format("bad flag syntax: {}", word));
  const size_t eq = name.find('=');
  const Flag* flag = cmd.LookupFlag(name.substr(0, eq));
  if (!flag) return Fail(fmt::format("unknown flag: --{}", name.substr(0, eq)));
  if (eq != std::string_view::npos) return SetFlag(*flag, name.substr(eq + 1));
  if (flag->kind == Flag::Kind::kBool) return SetFlag(*flag, "true");
  // The next word is taken whatever it looks like, so `--dev --all` gives a string flag dev the
  // value `--all`.
  if (const std::string* value = words.TakeNext()) return SetFlag(*flag, *value);
  return Fail(fmt::format("flag needs an argument: {}", word));
}

// A group of letters: -a, -ad value, -dvalue, -d=value, -a=false.
Status ParseShort(const Command& cmd, std::string_view word, Words& words) {
  const std::string_view group = word.substr(1);
  for (std::string_view letters = group; !letters.empty();) {
    const char letter = letters[0];
    const Flag* flag = cmd.LookupShorthand(letter);
    if (!flag) return Fail(fmt::format("unknown shorthand flag: {} in -{}", QuoteLetter(letter), letters));
    std::string_view value;
    // The size test asks for text after the sign: in `-d=x` the value is `x`, while in `-d=` a
    // string flag gets `=` itself.
    if (letters.size() > 2 && letters[1] == '=') {
      value = letters.substr(2);
      letters = {};
    } else if (flag->kind == Flag::Kind::kBool) {
      value = "true";
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      value = letters.substr(1);
      letters = {};
    } else if (const std::string* next = words.TakeNext()) {
      value = *next;
      letters = {};
    } else {
      return Fail(fmt::format("flag needs an argument: {} in -{}", QuoteLetter(letter), letters));
    }
    // Letters are applied one by one, so in `-ax` with a boolean a and an unknown x, a has been
    // set before the rejection.
    if (Status s = SetFlag(*flag, value); !s) return s;
  }
  return {};
}

}  // namespace

FlagUse ScanFlagWord(const Command& cmd, std::string_view word) {
  if (word.starts_with("--")) {
    // For `--dev=Wi` the sign is at 5, the name has 5 - 2 = 3 letters and the value starts at 6.
    const size_t eq = word.find('=');
    if (eq != std::string_view::npos)
      return {FlagUse::Value::kJoined, cmd.LookupFlag(word.substr(2, eq - 2)), eq + 1};
    const Flag* flag = cmd.LookupFlag(word.substr(2));
    if (flag && flag->kind == Flag::Kind::kBool) return {};
    return {FlagUse::Value::kNext, flag, 0};
  }
  // The same walk over the letters as ParseShort.
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* flag = cmd.LookupShorthand(word[i]);
    // In `-ad=x`, with a boolean a, this matches at i = 2 and the value starts at 4.
    if (word.size() - i > 2 && word[i + 1] == '=') return {FlagUse::Value::kJoined, flag, i + 2};
    if (flag && flag->kind == Flag::Kind::kBool) continue;
    if (i + 1 < word.size()) return {FlagUse::Value::kJoined, flag, i + 1};
    return {FlagUse::Value::kNext, flag, 0};
  }
  return {};
}

corvane::Result<std::vector<std::string>> ParseFlags(const Command& cmd,
                                                     const std::vector<std::string>& all) {
  std::vector<std::string> args;
  for (Words words{all}; words.pos < all.size(); ++words.pos) {
    const std::string& word = all[words.pos];
    // An empty word and a lone `-` count as plain words.
    if (word.size() < 2 || word[0] != '-') {
      args.push_back(word);
      continue;
    }
    if (word == "--") {
      args.insert(args.end(), all.begin() + static_cast<std::ptrdiff_t>(words.pos) + 1, all.end());
      break;
    }
    Status s = word[1] == '-' ? ParseLong(cmd, word, words) : ParseShort(cmd, word, words);
    if (!s) return std::unexpected(std::move(s.error()));
  }
  return args;
}

}  // namespace cli
