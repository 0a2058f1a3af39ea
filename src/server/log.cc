#include "server/log.h"

#include "base/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane {
namespace {

// Writes all of `entry` to standard error. Entries are serialized so that
// two workers never interleave, even when a write comes back short.
void WriteEntry(std::string_view entry) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  while (!entry.empty()) {
    ssize_t n = ::write(STDERR_FILENO, entry.data(), entry.size());
    if (n < 0 && errno == EINTR) continue;
    // Nowhere to log to (the reader of a pipe has gone, the disk is full):
    // the entry is dropped and the server goes on regardless.
    if (n <= 0) return;
    entry.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

std::string LogEntry(const std::tm& when, std::string_view message) {
  std::string entry = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", when.tm_year + 1900,
                                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

std::string LogText(std::string_view text) { return EscapeControls(text); }

void LogPrint(std::string_view message) { WriteEntry(LogEntry(LocalNow(), message)); }

void LogPrintln(std::span<const std::string_view> operands) {
  std::string message;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) message += ' ';
    message += operands[i];
  }
  message += '\n';
  LogPrint(message);
}

void LogPrintln(std::initializer_list<std::string_view> operands) {
  LogPrintln(std::span<const std::string_view>(operands.begin(), operands.size()));
}

}  // namespace corvane
