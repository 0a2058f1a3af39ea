// The process-wide logger of the control server. Each entry is the local
// date and time ("2006/01/02 15:04:05 "), the message and a newline, and goes
// to standard error whole, in a single write, one entry at a time.
#pragma once

#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Logs the operands joined by single blanks. An operand that starts with a
// newline begins a new line; the joining blank stays in front of it.
void LogPrintln(std::span<const std::string_view> operands);
void LogPrintln(std::initializer_list<std::string_view> operands);

// Logs `message`, adding a newline unless it already ends in one.
void LogPrint(std::string_view message);

// `text` as it may stand inside an entry: EscapeControls (base/text.h), the
// escaping the command line's own error lines use too, so that a text from a
// request can neither end its line nor forge another entry.
std::string LogText(std::string_view text);

// The entry for `message` stamped with the local time `when`: the line the
// logger writes, newline included.
std::string LogEntry(const std::tm& when, std::string_view message);

}  // namespace corvane
