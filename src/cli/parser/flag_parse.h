// The flag grammar: how a word that starts with '-' uses its value, and the
// parse that writes flag values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/parser/command.h"

namespace cli {

// What a flag word does about a value.
struct FlagUse {
  enum class Value {
    kNone,    // takes no value (only boolean letters, or a lone "-")
    kJoined,  // the value is inside the word, from value_start on
    kNext,    // the next word is the value
  };
  Value value = Value::kNone;
  // The flag the value belongs to; null when that flag is unknown (an
  // unknown flag is assumed to take a value).
  const Flag* flag = nullptr;
  size_t value_start = 0;
};

// Reads a word that starts with '-' (and is not "--") with the flags that
// `cmd` accepts, the way ParseFlags would, without writing anything.
FlagUse ScanFlagWord(const Command& cmd, std::string_view word);

// Parses every flag in `words` with the flags that `cmd` accepts and writes
// their values. Returns the other words (and all words after "--"), or the
// first rejection.
corvane::Result<std::vector<std::string>> ParseFlags(const Command& cmd,
                                                     const std::vector<std::string>& words);

}  // namespace cli
