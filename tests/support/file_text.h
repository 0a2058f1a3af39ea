// A file's whole text, for the tests that read what a program wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace support {

// The text of the file at `path`; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace support
