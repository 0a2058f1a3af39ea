/*
 * Builds errors that carry an errno value or a shared link to their cause, and searches that chain
 * for ENOENT.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace corvane {

Error Error::Wrap(std::string prefix, Error cause) {
  Error e(prefix + cause.text_);
  // The new text was built first because this move empties `cause`.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string text, int err) {
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

bool Error::IsNotExist() const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->errno_ == ENOENT) return true;
  return false;
}

std::string ErrnoText(int err) {
  // Messages read in lower case, the way they read inside a sentence.
  std::string s = std::strerror(err);
  // A second capital marks an acronym, which stays; "No such file" becomes "no such file".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace corvane
