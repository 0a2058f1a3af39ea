// File system helpers for preparing the socket path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// The shortest path naming the same file, by lexical processing only:
// doubled slashes and "." elements dropped, ".." resolved against the
// element before it, no trailing slash; "." for an empty result.
std::string CleanPath(std::string_view path);

// The directory part of `path`: everything up to its last slash, cleaned;
// "." when there is no slash.
std::string DirPart(std::string_view path);

// Creates `dir` and every missing parent with `mode` (less the umask).
// Errors read "mkdir <path>: <system message>" for the directory that
// could not be made.
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace corvane
