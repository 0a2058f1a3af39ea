#include "engine/snapshot.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/proxy_config.h"
#include "engine/fields.h"

namespace corvane {

void WriteService(JsonWriter& w, const ServiceSettings& s, bool with_name) {
  w.BeginObject();
  if (with_name) {
    w.Key("name");
    w.String(s.Name);
  }
  for (Field field : kAllFields) {
    w.Key(FieldName(field));
    WriteFieldValue(w, s, field);
  }
  if (!s.Error.empty()) {
    w.Key("error");
    w.String(s.Error);
  }
  w.EndObject();
}

namespace {

// ---- Reading the JSON form back ----

// Receives the parser's events and fills a Snapshot as they come. The
// first fault stops the parse; its text names where in the value it is.
class SnapshotSax {
 public:
  using json = nlohmann::json;

  explicit SnapshotSax(Snapshot* out) : out_(out) {}
  const std::string& error() const { return error_; }

  bool null() { return Value("null", [](Frame&) { return false; }); }
  bool boolean(bool v) {
    return Value("boolean", [&](Frame& f) {
      bool* target = nullptr;
      if (f.kind == kKind && key_ == "enable") target = &kind_->Enable;
      if (f.kind == kKind && key_ == "authenticated") target = &kind_->Authenticated;
      if (f.kind == kPac && key_ == "enable") target = &Current().PAC.Enable;
      if (f.kind == kService && key_ == "auto_discovery") target = &Current().AutoDiscovery;
      if (!target) return false;
      *target = v;
      return true;
    });
  }
  bool number_integer(json::number_integer_t v) { return Integer(v >= 0, static_cast<unsigned long long>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Integer(true, v); }
  bool number_float(json::number_float_t, const std::string&) {
    return Value("number", [](Frame&) { return false; });
  }
  bool string(std::string& v) {
    if (v.find('\0') != std::string::npos) return Fault(fmt::format("{}: a text holds a NUL character", Where()));
    return Value("string", [&](Frame& f) {
      std::string* target = nullptr;
      if (f.kind == kService && key_ == "name") target = &Current().Name;
      if (f.kind == kService && key_ == "error") target = &Current().Error;
      if (f.kind == kKind && key_ == "host") target = &kind_->Host;
      if (f.kind == kPac && key_ == "url") target = &Current().PAC.URL;
      if (f.kind == kHold && key_ == "start") target = &out_->Hold->start;
      if (f.kind == kBypass) {
        Current().Bypass.push_back(std::move(v));
        return true;
      }
      if (!target) return false;
      *target = std::move(v);
      return true;
    });
  }
  bool binary(json::binary_t&) { return Fault("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (stack_.empty()) return Push(kRoot);
    if (Skipping()) return Push(kSkip);
    Frame& f = stack_.back();
    if (f.kind == kServices) {
      out_->Services.emplace_back();
      return Push(kService);
    }
    if (!Member(f)) return Push(kSkip);
    if (f.kind == kService && (key_ == "web" || key_ == "secure_web" || key_ == "socks")) {
      ServiceSettings& s = Current();
      kind_ = key_ == "web" ? &s.Web : key_ == "secure_web" ? &s.SecureWeb : &s.Socks;
      return Push(kKind);
    }
    if (f.kind == kService && key_ == "pac") return Push(kPac);
    if (f.kind == kRoot && key_ == "hold") {
      out_->Hold.emplace();
      return Push(kHold);
    }
    return Mismatch("object");
  }

  bool start_array(std::size_t) {
    if (stack_.empty()) return Mismatch("array");
    if (Skipping()) return Push(kSkip);
    Frame& f = stack_.back();
    if (f.kind == kServices) return Mismatch("array");
    if (!Member(f)) return Push(kSkip);
    if (f.kind == kRoot && key_ == "services") return Push(kServices);
    if (f.kind == kService && key_ == "bypass") return Push(kBypass);
    return Mismatch("array");
  }

  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }

  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text starts with its own tag, "[json.exception.parse_error.101] ".
    std::string_view text = e.what();
    if (const size_t tag = text.find("] "); text.starts_with('[') && tag != std::string_view::npos)
      text.remove_prefix(tag + 2);
    if (error_.empty()) error_ = fmt::format("json: {}", text);
    return false;
  }

 private:
  enum FrameKind { kRoot, kServices, kService, kKind, kBypass, kPac, kHold, kSkip };
  struct Frame {
    FrameKind kind;
    std::vector<std::string> seen;  // the known members given so far
    size_t index = 0;               // the next element's index, in an array
    std::string name;               // how Where() names this frame
  };

  // The members each object must hold.
  static const std::vector<std::string_view>& Required(FrameKind kind) {
    static const std::vector<std::string_view> kNone, kRootMembers = {"services"},
                                                      kServiceMembers = {"name",   "web", "secure_web", "socks",
                                                                         "bypass", "pac", "auto_discovery"},
                                                      kKindMembers = {"enable", "host", "port", "authenticated"},
                                                      kPacMembers = {"enable", "url"},
                                                      kHoldMembers = {"pid", "start"};
    switch (kind) {
      case kRoot: return kRootMembers;
      case kService: return kServiceMembers;
      case kKind: return kKindMembers;
      case kPac: return kPacMembers;
      case kHold: return kHoldMembers;
      default: return kNone;
    }
  }
  static bool Known(FrameKind kind, std::string_view key) {
    const auto& required = Required(kind);
    if (std::find(required.begin(), required.end(), key) != required.end()) return true;
    return (kind == kService && key == "error") || (kind == kRoot && key == "hold");
  }

  ServiceSettings& Current() { return out_->Services.back(); }
  bool Skipping() const { return !stack_.empty() && stack_.back().kind == kSkip; }

  // The path of the innermost open value: services[1].web
  std::string FramePath() const {
    std::string path;
    for (size_t i = 1; i < stack_.size(); ++i) path += stack_[i].name;
    return path;
  }

  // Where the value now being read stands: services[1].web.port
  std::string Where() const {
    std::string where = FramePath();
    if (!stack_.empty()) {
      const Frame& f = stack_.back();
      if (f.kind == kServices || f.kind == kBypass)
        where += fmt::format("[{}]", f.index);
      else
        where += (where.empty() ? "" : ".") + key_;
    }
    return where.empty() ? "the snapshot" : where;
  }

  bool Fault(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool Mismatch(std::string_view got) { return Fault(fmt::format("{}: unexpected {}", Where(), got)); }

  // Notes a member of an object frame; false when it is unknown and its
  // value is to be passed over. A member given twice is a fault.
  bool Member(Frame& f) {
    if (f.kind == kServices || f.kind == kBypass) return true;
    if (!Known(f.kind, key_)) return false;
    if (std::find(f.seen.begin(), f.seen.end(), key_) != f.seen.end()) {
      repeated_ = true;
      return true;
    }
    f.seen.push_back(key_);
    return true;
  }

  bool Push(FrameKind kind) {
    if (repeated_) return Fault(fmt::format("{}: given twice", Where()));
    std::string name;
    if (!stack_.empty()) {
      const Frame& f = stack_.back();
      name = f.kind == kServices || f.kind == kBypass ? fmt::format("[{}]", f.index)
                                                      : (stack_.size() > 1 ? "." : "") + key_;
    }
    stack_.push_back({kind, {}, 0, std::move(name)});
    key_.clear();
    return true;
  }

  bool Pop() {
    const Frame& f = stack_.back();
    if (f.kind != kSkip) {
      for (std::string_view member : Required(f.kind)) {
        if (std::find(f.seen.begin(), f.seen.end(), member) == f.seen.end()) {
          key_ = member;
          return Fault(fmt::format("{}: missing", Where()));
        }
      }
    }
    if (f.kind == kService) {
      const ServiceSettings& s = Current();
      if (s.Name.empty()) return Fault(fmt::format("{}.name: empty", FramePath()));
      for (size_t i = 0; i + 1 < out_->Services.size(); ++i)
        if (out_->Services[i].Name == s.Name)
          return Fault(fmt::format("{}.name: {} is listed twice", FramePath(), Quote(s.Name)));
    }
    stack_.pop_back();
    key_.clear();
    if (!stack_.empty()) ++stack_.back().index;
    return true;
  }

  // A scalar value: `assign` stores it where the frame and key say, or
  // returns false when it is of the wrong kind there.
  bool Value(std::string_view kind, const std::function<bool(Frame&)>& assign) {
    if (stack_.empty()) return Mismatch(kind);
    if (Skipping()) return true;
    Frame& f = stack_.back();
    if (!Member(f)) return true;
    if (repeated_) return Fault(fmt::format("{}: given twice", Where()));
    if (!assign(f)) return Mismatch(kind);
    if (f.kind == kServices || f.kind == kBypass) ++f.index;
    return true;
  }

  bool Integer(bool non_negative, unsigned long long v) {
    return Value("number", [&](Frame& f) {
      if (f.kind == kKind && key_ == "port") {
        if (!non_negative || v > 65535) return false;
        kind_->Port = static_cast<int>(v);
        return true;
      }
      if (f.kind == kHold && key_ == "pid") {
        if (!non_negative || v == 0 || v > 0x7fffffff) return false;
        out_->Hold->pid = static_cast<pid_t>(v);
        return true;
      }
      return false;
    });
  }

  Snapshot* out_;
  std::vector<Frame> stack_;
  std::string key_;
  KindSettings* kind_ = nullptr;
  bool repeated_ = false;
  std::string error_;
};

}  // namespace

std::string ToJson(const Snapshot& snapshot, JsonWriter::Style style) {
  JsonWriter w(style);
  w.BeginObject();
  w.Key("services");
  w.BeginArray();
  for (const ServiceSettings& s : snapshot.Services) WriteService(w, s, true);
  w.EndArray();
  if (snapshot.Hold) {
    w.Key("hold");
    w.BeginObject();
    w.Key("pid");
    w.Int(snapshot.Hold->pid);
    w.Key("start");
    w.String(snapshot.Hold->start);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<Snapshot> ParseSnapshot(std::string_view text) {
  Snapshot snapshot;
  SnapshotSax sax(&snapshot);
  const bool parsed = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed) return std::unexpected(Error("无效的快照: " + sax.error()));
  return snapshot;
}

}  // namespace corvane
