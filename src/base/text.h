// Text helpers shared by the engine and the front end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Removes every character with the Unicode White_Space property from both
// ends. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of `sep`; empty pieces are kept, and an empty
// text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// Prints a list of texts in square brackets with single blanks between the
// elements: [-setwebproxy Wi-Fi 127.0.0.1 7890].
std::string BracketList(const std::vector<std::string>& items);

// A text in double quotes with backslash escapes.
std::string Quote(std::string_view s);

// `text` as it may stand inside one line meant for a person (a log entry, a
// line on a terminal): each control character (C0, DEL and C1) escaped as
// \t, \n, \r or \xHH (C1, in UTF-8, as \u0085 and the like), so that a
// text from outside can neither end its line, forge another one nor send
// escape sequences to a terminal. A text without control characters comes
// back unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace corvane
