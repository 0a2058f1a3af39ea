#include "support/http_reply.h"

#include <cctype>
#include <cstdlib>

namespace support {
namespace {

// The value of the header line `line` when it is the header `name` (lower
// case), without the blanks around it.
bool HeaderIs(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  *value = v;
  return true;
}

// What the head says about framing and the parts a reply keeps.
struct Head {
  std::size_t end = 0;  // just past the blank line
  int status = 0;
  long length = -1;     // Content-Length; -1 when absent
  bool chunked = false;
  std::string_view status_line, headers, content_type;
  bool close = false;
};

// Reads the head at the start of `data`; false when it is not all there,
// or (with *malformed) when it is no reply head.
bool ReadHead(std::string_view data, Head* head, bool* malformed) {
  *malformed = false;
  const std::size_t blank = data.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    *malformed = data.size() > (64 << 10);
    return false;
  }
  head->end = blank + 4;
  const std::size_t line_end = data.find("\r\n");
  head->status_line = data.substr(0, line_end);
  head->headers = data.substr(line_end + 2, blank + 2 - (line_end + 2));
  if (line_end == blank) head->headers = {};
  const std::string_view s = head->status_line;
  if (s.size() < 12 || !s.starts_with("HTTP/") || s[8] != ' ') {
    *malformed = true;
    return false;
  }
  head->status = std::atoi(std::string(s.substr(9, 3)).c_str());
  for (std::size_t pos = 0; pos < head->headers.size();) {
    const std::size_t end = head->headers.find("\r\n", pos);
    const std::string_view line = head->headers.substr(pos, end - pos);
    pos = end + 2;
    std::string_view value;
    if (HeaderIs(line, "content-length", &value)) {
      head->length = std::atol(std::string(value).c_str());
    } else if (HeaderIs(line, "content-type", &value)) {
      head->content_type = value;
    } else if (HeaderIs(line, "connection", &value)) {
      head->close = value == "close";
    } else if (HeaderIs(line, "transfer-encoding", &value)) {
      head->chunked = true;
    }
  }
  return true;
}

bool HasNoBody(int status) { return status / 100 == 1 || status == 204 || status == 304; }

void Fill(const Head& head, std::string_view body, HttpReply* reply) {
  reply->status_line = std::string(head.status_line);
  reply->version = std::string(head.status_line.substr(0, 8));
  reply->status = head.status;
  reply->headers = std::string(head.headers);
  reply->content_type = std::string(head.content_type);
  reply->close = head.close;
  reply->body = std::string(body);
}

}  // namespace

std::size_t ReplyLength(std::string_view data) {
  Head head;
  bool malformed;
  if (!ReadHead(data, &head, &malformed)) return malformed ? kMalformed : 0;
  if (head.chunked) return kMalformed;
  const long length = HasNoBody(head.status) ? 0 : head.length;
  if (length < 0) return kMalformed;
  const std::size_t total = head.end + static_cast<std::size_t>(length);
  return data.size() < total ? 0 : total;
}

std::size_t ParseReply(std::string_view data, HttpReply* reply) {
  const std::size_t total = ReplyLength(data);
  if (total == 0 || total == kMalformed) return total;
  Head head;
  bool malformed;
  ReadHead(data, &head, &malformed);
  Fill(head, data.substr(head.end, total - head.end), reply);
  return total;
}

HttpReply FirstReply(std::string_view raw) {
  HttpReply reply;
  Head head;
  bool malformed;
  if (!ReadHead(raw, &head, &malformed)) {
    reply.status_line = std::string(raw);
    return reply;
  }
  std::string_view body = raw.substr(head.end);
  if (head.length >= 0) body = body.substr(0, static_cast<std::size_t>(head.length));
  Fill(head, body, &reply);
  return reply;
}

}  // namespace support
