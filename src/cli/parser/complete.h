// Answers to the shell completion scripts' requests.
//
// The protocol. A script runs
//   <prog> __complete <word>... <current>
// with the words typed after the program's name and before the cursor, each
// as the program will receive it (quotes removed), and then the word under
// the cursor as typed so far (possibly empty). `__completeNoDesc` asks the
// same without descriptions. The answer on standard output is one line per
// candidate for the current word,
//   <candidate>\t<description>     (or just <candidate>)
// every candidate starting with the current word (for `--flag=val` the
// candidates are whole words such as `--flag=value`), and a last line
//   :<directive>
// where the directive is a sum of bits:
//   1  completion failed (an unknown command): offer nothing;
//   4  offer no file names, even when no candidate fits.
// With 0 the shell may fall back to file names when there is no candidate
// (the value of a text flag that has no completer).
//
// A request never runs an action and never fails.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parser/command.h"

namespace cli {

inline constexpr std::string_view kCompleteRequest = "__complete";
inline constexpr std::string_view kCompleteRequestNoDesc = "__completeNoDesc";

inline constexpr unsigned kCompleteError = 1;
inline constexpr unsigned kCompleteNoFiles = 4;

// Answers the request whose words (after the request word) are `words`.
void AnswerCompletion(Command& root, std::vector<std::string> words, bool descriptions, std::ostream& out);

}  // namespace cli
