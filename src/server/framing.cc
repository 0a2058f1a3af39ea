#include "server/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The shortest last chunk of a chunked body: "0\r\n\r\n".
constexpr std::size_t kShortestLastChunk = 5;

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// A fault in what the client sent, as opposed to its leaving early.
bool IsParseError(const beast::error_code& ec) {
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec.category() == http::make_error_code(http::error::bad_method).category();
}

// What a failed feed of a head is answered with.
Refused HeadRefusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return {http::status::request_header_fields_too_large};
  if (IsParseError(ec)) return {http::status::bad_request};
  return {};  // the client left
}

// HTTP's own blanks, the only ones allowed around a list element.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A token character: what a transfer coding's name is made of.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The framing the parser waits on is too long: a chunk's size line
// (extensions and all) that has not ended anywhere in what has been
// received is a malformed chunk; the last chunk's line followed by trailer
// fields is a header too large.
http::status FramingRefusal(std::string_view pending) {
  return pending.find("\r\n") == std::string_view::npos ? http::status::bad_request
                                                         : http::status::request_header_fields_too_large;
}

}  // namespace

void ResetParser(std::optional<RequestParser>& parser) {
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  // Any size: the body is read in bounded chunks. (Boost 1.74 compares the
  // length against an empty limit as if it were exceeded, so no boost::none.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

FeedResult FeedHead(RequestParser& parser, beast::flat_buffer& buffer) {
  beast::error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) return Progress::kNeedMore;
  if (ec) return std::unexpected(HeadRefusal(ec));
  return parser.is_header_done() ? Progress::kWhole : Progress::kNeedMore;
}

std::expected<HeadTerms, http::status> CheckHead(const RequestParser& parser) {
  const auto& header = parser.get();
  if (!IsRoutableTarget(ToStd(header.target()))) return std::unexpected(http::status::bad_request);
  std::vector<std::string_view> codings;
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) codings.push_back(ToStd(field->value()));
  if (const auto refusal = TransferEncodingRefusal(codings, parser.chunked())) return std::unexpected(*refusal);
  HeadTerms terms;
  if (const auto expect = header[http::field::expect]; !expect.empty()) {
    if (header.version() < 11 || !beast::iequals(expect, "100-continue"))
      return std::unexpected(http::status::expectation_failed);
    terms.expect_continue = true;
  }
  // Taken now: trailer fields, which the parser adds to the header, have
  // no say in it.
  terms.keep_alive = header.keep_alive();
  return terms;
}

bool IsRoutableTarget(std::string_view target) {
  if (target != "*" && !target.starts_with('/') && target.find("://") == std::string_view::npos) return false;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') continue;
    if (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<http::status> TransferEncodingRefusal(const std::vector<std::string_view>& values,
                                                    bool parser_chunked) {
  if (values.empty()) return parser_chunked ? std::optional(http::status::bad_request) : std::nullopt;
  std::vector<std::string_view> codings;
  for (std::string_view rest : values) {
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view coding = TrimBlanks(rest.substr(0, comma));
      if (!std::all_of(coding.begin(), coding.end(), IsTokenChar)) return http::status::bad_request;
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const auto chunked = [](std::string_view coding) { return beast::iequals(coding, "chunked"); };
  if (codings.size() == 1 && chunked(codings[0]))
    return parser_chunked ? std::nullopt : std::optional(http::status::bad_request);
  if (codings.empty() || !chunked(codings.back()) || std::count_if(codings.begin(), codings.end(), chunked) > 1)
    return http::status::bad_request;
  return http::status::not_implemented;
}

HttpRequest RequestOf(const RequestParser& parser, const PeerInfo& peer) {
  const auto& header = parser.get();
  HttpRequest request;
  request.method = ToStd(header.method_string());
  request.target = ToStd(header.target());
  if (const auto it = header.find("Last-Event-ID"); it != header.end()) request.last_event_id = ToStd(it->value());
  if (parser.chunked()) {
    request.content_length = -1;
  } else if (const auto length = parser.content_length(); length) {
    request.content_length =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*length, std::numeric_limits<std::int64_t>::max()));
  }
  request.peer = peer;
  return request;
}

FeedResult FeedBody(RequestParser& parser, beast::flat_buffer& buffer, std::string& kept) {
  // Room for what one feed of the parser gives at most; a thread runs one
  // parse at a time.
  thread_local char scratch[kChunkFramingLimit];
  for (;;) {
    if (parser.is_done()) return Progress::kWhole;
    auto& body = parser.get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    // Fed at most the limit at a time, the parser cannot take framing longer
    // than that: given all of it and taking nothing, it waits on framing
    // that is too long.
    const std::size_t fed = std::min(buffer.size(), kChunkFramingLimit);
    if (fed == 0) return Progress::kNeedMore;
    // Boost's parser, where its assertions are on, aborts when it has seen
    // the start of the last chunk and is then handed fewer bytes than the
    // shortest last chunk ("0\r\n\r\n"). From any point inside a chunked
    // body at least that many bytes are still to come, so waiting for them
    // delays nothing.
    if (parser.chunked() && fed < kShortestLastChunk) return Progress::kNeedMore;
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(pending.data(), fed), ec);
    if (ec == http::error::need_more && used == 0 && fed == kChunkFramingLimit)
      return std::unexpected(Refused{FramingRefusal(pending)});
    buffer.consume(used);
    kept.append(scratch, std::min(sizeof scratch - body.size, kBodyBytesKept - kept.size()));
    if (ec && ec != http::error::need_more && ec != http::error::need_buffer)
      return std::unexpected(Refused{http::status::bad_request});
    if (used == 0) return Progress::kNeedMore;  // the parser waits for more
  }
}

std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return text;
}

void FrameReply(const Reply& reply, bool head, unsigned request_version, bool keep_alive, std::string_view date,
                std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ")
      .append(std::to_string(reply.status))
      .append(" ")
      .append(ToStd(http::obsolete_reason(static_cast<http::status>(reply.status))))
      .append("\r\n");
  auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [name, value] : reply.headers) add(name, value);
  add("Date", date);
  if (!keep_alive) {
    add("Connection", "close");
  } else if (request_version == 10) {
    add("Connection", "keep-alive");  // an HTTP/1.0 client keeps it only when told so
  }
  // A stream's body has no length: it ends when the connection does.
  if (reply.status != 204 && !reply.stream) add("Content-Length", std::to_string(reply.body.size()));
  out += "\r\n";
  if (!head) out += reply.body;
}

Reply RefusalReply(http::status status) {
  Reply reply;
  reply.status = static_cast<int>(status);
  reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  reply.body = fmt::format("{} {}", reply.status, ToStd(http::obsolete_reason(status)));
  return reply;
}

}  // namespace corvane
