// Error values. Every fallible operation returns std::expected<T, Error>;
// nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace corvane {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `prefix` followed by the cause's text (the
  // "%w" verb always ends our formats). The cause stays reachable.
  static Error Wrap(std::string prefix, Error cause);

  // An error made from a system call failure; `text` is what is shown.
  static Error FromErrno(std::string text, int err);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  int sys_errno() const { return errno_; }

  // Whether this error or any error it wraps means "no such file".
  bool IsNotExist() const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

// The system's message for an errno value, as the tool shows it.
std::string ErrnoText(int err);

}  // namespace corvane
