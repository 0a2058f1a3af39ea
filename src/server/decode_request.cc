// decodeRequest: the first JSON value of a request body into a Request,
// looked for within a bounded prefix whatever the body's size.
#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "server/route.h"

namespace corvane {
namespace {

// The most body bytes the parser may read for the first value. A client of
// this API sends a few hundred; past the limit the value is refused rather
// than held in memory.
constexpr size_t kMaxValueBytes = 1 << 20;
static_assert(kBodyBytesKept > kMaxValueBytes, "the HTTP layer keeps too little of a body to tell its size");

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// No field of a Request holds a number, so a number's value never matters,
// only that it is one. The parser refuses numbers beyond a double's range
// ("number overflow") and would fail a body over a member that is ignored;
// so every well-formed number outside strings is written as 0, padded
// with blanks to its length so that error positions stay where they were.
// Malformed numbers are left for the parser to report.
void NeutralizeNumbers(std::string& text) {
  bool in_string = false;
  char before = ' ';  // the byte before the one at i, outside strings
  const size_t start = std::string_view(text).starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a BOM
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        before = c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    const bool starts_value = IsJsonSpace(before) || before == '[' || before == ',' || before == ':';
    if (!(c == '-' || IsDigit(c)) || !starts_value) {
      before = c;
      continue;
    }
    size_t end = i;
    constexpr std::string_view kNumberChars = "0123456789+-.eE";
    while (end < text.size() && kNumberChars.find(text[end]) != std::string_view::npos) ++end;
    if (IsJsonNumber(std::string_view(text).substr(i, end - i))) {
      text[i] = '0';
      text.replace(i + 1, end - i - 1, end - i - 1, ' ');
    }
    before = text[end - 1];
    i = end - 1;
  }
}

// Hands the parser a text already in memory and notes whether it ran off
// the end.
class TextStreamBuf final : public std::streambuf {
 public:
  explicit TextStreamBuf(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
  bool ended() const { return ended_; }

 protected:
  int_type underflow() override {
    ended_ = true;
    return traits_type::eof();
  }

 private:
  bool ended_ = false;
};

// Matches `key` to `name` (lower-case ASCII) without regard to letter case,
// as Unicode simple case folding has it: besides ASCII, "ſ" (U+017F) folds
// to s and the Kelvin sign (U+212A) to k.
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' == want : c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Receives the parser's events. Values are kept only for the top-level
// object's members that name a field; everything else is passed over.
// Like the parse itself, a value of the wrong kind does not stop the
// parse: a syntax fault later in the body takes precedence over it.
class RequestSax {
 public:
  using json = nlohmann::json;

  explicit RequestSax(Request* record) : record_(record) {}

  const std::optional<Error>& kind_error() const { return kind_error_; }
  const std::string& syntax_error() const { return syntax_error_; }

  bool null() { return Scalar("null", nullptr, nullptr); }
  bool boolean(bool value) { return Scalar("bool", nullptr, &value); }
  bool number_integer(json::number_integer_t) { return Scalar("number", nullptr, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar("number", nullptr, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return Scalar("number", nullptr, nullptr); }
  bool string(std::string& value) { return Scalar("string", &value, nullptr); }
  bool binary(json::binary_t&) { return true; }  // JSON text has no binary values
  bool start_object(std::size_t) { return Open("object"); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& name) {
    if (depth_ == 1 && in_object_) field_ = FindField(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text starts with its own tag, "[json.exception.parse_error.101] ".
    std::string_view text = e.what();
    if (const size_t tag = text.find("] "); text.starts_with('[') && tag != std::string_view::npos)
      text.remove_prefix(tag + 2);
    syntax_error_ = fmt::format("json: {}", text);
    return false;
  }

 private:
  struct Field {
    std::string_view name;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };

  std::optional<Field> FindField(std::string_view key) {
    const Field fields[] = {{"server", &record_->Server},
                            {"bypass", &record_->Bypass},
                            {"url", &record_->Url},
                            {"device", &record_->Device},
                            {"only_active_device", nullptr, &record_->OnlyActiveDevice},
                            {"restore_on_exit", nullptr, &record_->RestoreOnExit},
                            {"guard", nullptr, &record_->Guard}};
    // The names differ from each other in more than letter case, so an exact
    // match and a case-blind one always pick the same field.
    for (const Field& field : fields)
      if (FoldEquals(key, field.name)) return field;
    return std::nullopt;
  }

  void Mismatch(std::string_view kind) {
    if (kind_error_) return;
    if (depth_ == 0) {
      kind_error_ = Error(fmt::format("json: cannot unmarshal {} into Request", kind));
    } else {
      kind_error_ = Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kind,
                                      field_->name, field_->text ? "string" : "bool"));
    }
  }

  // A value for the field named by the last key, or the whole body.
  bool Scalar(std::string_view kind, std::string* text, const bool* flag) {
    if (depth_ == 0) {
      if (kind != "null") Mismatch(kind);  // a null body leaves the record empty
      return true;
    }
    if (depth_ != 1 || !field_) return true;
    if (kind == "null") {
      // leaves the field as it was
    } else if (text && field_->text) {
      *field_->text = std::move(*text);
    } else if (flag && field_->flag) {
      *field_->flag = *flag;
    } else {
      Mismatch(kind);
    }
    field_.reset();
    return true;
  }

  bool Open(std::string_view kind) {
    if (depth_ == 0) {
      in_object_ = kind == "object";
      if (!in_object_) Mismatch(kind);
    } else if (depth_ == 1 && field_) {
      Mismatch(kind);
      field_.reset();
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  Request* record_;
  int depth_ = 0;           // containers open around the next event
  bool in_object_ = false;  // the body is an object
  std::optional<Field> field_;
  std::optional<Error> kind_error_;
  std::string syntax_error_;
};

}  // namespace

Result<std::optional<std::string>> RequestBody(const HttpRequest& r, size_t limit) {
  if (r.content_length == 0) return std::nullopt;
  if (r.body.size() > limit) return Fail(fmt::format("http: the request body is longer than {} bytes", limit));
  if (r.content_length < 0 && r.body.empty()) return std::nullopt;
  return std::string(r.body);
}

Status decodeRequest(const HttpRequest& r, Request* record) {
  if (r.content_length == 0) return {};
  // A chunked body without a single byte is no body, like a declared
  // length of 0.
  if (r.content_length < 0 && r.body.empty()) return {};
  // The first value must lie within the first kMaxValueBytes bytes; the
  // byte past them tells a body that goes on from one that ends there.
  const bool over_limit = r.body.size() > kMaxValueBytes;
  std::string text(r.body.substr(0, kMaxValueBytes));

  NeutralizeNumbers(text);
  TextStreamBuf buf(text);
  std::istream in(&buf);
  RequestSax sax(record);
  const bool parsed = nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json,
                                                /*strict=*/false);
  if (!parsed) {
    if (buf.ended() && over_limit)
      return Fail(fmt::format("json: the first value of the body is longer than {} bytes", kMaxValueBytes));
    if (buf.ended()) return Fail(std::all_of(text.begin(), text.end(), IsJsonSpace) ? "EOF" : "unexpected EOF");
    return Fail(sax.syntax_error());
  }
  if (sax.kind_error()) return std::unexpected(*sax.kind_error());
  return {};
}

}  // namespace corvane
