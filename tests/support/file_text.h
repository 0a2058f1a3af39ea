// A file's whole text, for the tests that read what a program wrote.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace support {

// The text of the file at `path`; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's text once it holds `needle`, or after ten seconds without.
inline std::string WaitForFileText(const std::string& path, std::string_view needle) {
  std::string text;
  for (int i = 0; i < 500 && (text = FileText(path)).find(needle) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return text;
}

}  // namespace support
