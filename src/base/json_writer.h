// A small JSON writer with our string rules: <, > and & as \u003c, \u003e
// and \u0026; U+2028 and U+2029 escaped; each byte of invalid UTF-8 as
// \ufffd. Two renderings: compact (no white space) and indented (two spaces
// per level, one member per line, an empty object as {}).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };
  explicit JsonWriter(Style style) : style_(style) {}

  void BeginObject();
  void EndObject();
  // An array in the indented rendering puts each element on a line of its
  // own, like an object's members; an empty one is written [].
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Bool(bool value);
  void Int(long long value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();
  void Close(char bracket);

  struct Level {
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace corvane
