#include "server/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace corvane {

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      // dropped
    } else if (element != "..") {
      elements.push_back(element);
    } else if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);  // a relative path may climb above its start
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::FromErrno("mkdir " + dir + ": " + ErrnoText(ENOTDIR), ENOTDIR));
  }
  // Parents first; `dir` is clean, so its parent is what precedes the last slash.
  if (const size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status made = MakeDirs(dir.substr(0, slash), mode); !made) return made;
  }
  if (mkdir(dir.c_str(), mode) == 0) return {};
  const int err = errno;
  // Someone else may have made it in the meantime.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(Error::FromErrno("mkdir " + dir + ": " + ErrnoText(err), err));
}

}  // namespace corvane
