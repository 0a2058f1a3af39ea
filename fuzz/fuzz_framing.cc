// The HTTP framing on its own, without a socket or a loop: what the
// connection makes of the bytes a client sends, request after request.
//
// Input: one byte that sets how many bytes arrive at a time, then what the
// client sends on one connection. The bytes are fed as the connection feeds
// them (head, then body, then the next pipelined request while the client
// keeps the connection), once all at once and once in pieces of that size;
// both must come to the same requests and refusals (but for a last head
// whose fault only one of them saw, below). Each outcome is then framed as
// a reply, which must parse back as the reply it was.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "server/framing.h"

namespace corvane {
namespace {

namespace http = boost::beast::http;

// What one request came to.
struct Outcome {
  std::string text;         // compared between the two feeds
  int status = 0;           // the refusal's status, 0 for a request read whole
  bool body_refused = false;
  std::string body;         // the body kept, for a request read whole
  bool keep_alive = false;
};

bool IsHeadRefusal(int status) { return status == 400 || status == 417 || status == 431 || status == 501; }

// Feeds `bytes` to the framing `piece` bytes at a time, as the connection
// does, and returns what each request came to.
std::vector<Outcome> Drive(std::string_view bytes, std::size_t piece) {
  std::vector<Outcome> outcomes;
  boost::beast::flat_buffer buffer;
  std::size_t given = 0;
  auto receive = [&] {
    if (given == bytes.size()) return false;
    const std::size_t n = std::min(piece, bytes.size() - given);
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(n), boost::asio::buffer(bytes.data() + given, n)));
    given += n;
    return true;
  };
  auto refused = [&](const Refused& r, bool body) {
    Outcome outcome;
    outcome.status = r.status ? static_cast<int>(*r.status) : -1;
    outcome.body_refused = body;
    // How long framing that is too long looks depends on how much of it has
    // arrived (400 before its line ends, 431 after): only the fact of the
    // refusal is compared.
    outcome.text = body ? "body refused" : "refused " + std::to_string(outcome.status);
    FUZZ_CHECK(body ? outcome.status == 400 || outcome.status == 431 : IsHeadRefusal(outcome.status),
               outcome.text);
    outcomes.push_back(std::move(outcome));
  };
  std::optional<RequestParser> parser;
  for (;;) {
    ResetParser(parser);
    FeedResult fed;
    while ((fed = FeedHead(*parser, buffer)) && *fed == Progress::kNeedMore)
      if (!receive()) return outcomes;
    if (!fed) {
      refused(fed.error(), false);
      return outcomes;
    }
    const auto terms = CheckHead(*parser);
    if (!terms) {
      refused(Refused{terms.error()}, false);
      return outcomes;
    }
    std::string kept;
    while ((fed = FeedBody(*parser, buffer, kept)) && *fed == Progress::kNeedMore) {
      FUZZ_CHECK(kept.size() <= kBodyBytesKept, std::to_string(kept.size()));
      if (!receive()) return outcomes;
    }
    if (!fed) {
      refused(fed.error(), true);
      return outcomes;
    }
    const HttpRequest request = RequestOf(*parser, PeerInfo{.process = ProcessIdentity{7, "s"}});
    FUZZ_CHECK(kept.size() <= kBodyBytesKept, std::to_string(kept.size()));
    FUZZ_CHECK(IsRoutableTarget(request.target), std::string(request.target));
    FUZZ_CHECK((request.content_length == -1) == parser->chunked(), std::to_string(request.content_length));
    FUZZ_CHECK(request.peer.process && request.peer.process->pid == 7, "the peer's process was not kept");
    if (request.content_length >= 0)
      FUZZ_CHECK(kept.size() == std::min<std::uint64_t>(request.content_length, kBodyBytesKept),
                 std::to_string(kept.size()) + " of " + std::to_string(request.content_length));
    Outcome outcome;
    outcome.text = std::string(request.method) + " " + std::string(request.target) + " " +
                   std::to_string(request.content_length) + (terms->keep_alive ? " keep " : " close ") +
                   (terms->expect_continue ? "continue " : "") + std::to_string(kept.size());
    outcome.body = std::move(kept);
    outcome.keep_alive = terms->keep_alive;
    outcomes.push_back(std::move(outcome));
    if (!terms->keep_alive) return outcomes;
  }
}

// Frames the answer to `outcome` (the body echoed, or the refusal) and
// parses it back.
void CheckReply(const Outcome& outcome, std::string& out) {
  Reply reply;
  if (outcome.status > 0) {
    reply = RefusalReply(static_cast<http::status>(outcome.status));
  } else if (outcome.status == 0) {
    reply.body = outcome.body;
  } else {
    return;  // the client left: no answer
  }
  const bool keep_alive = outcome.status == 0 && outcome.keep_alive;
  FrameReply(reply, false, 11, keep_alive, HttpDate(), out);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyBytesKept + 1);
  std::string_view rest = out;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    FUZZ_CHECK(!ec && used > 0, out.substr(0, 200));
    rest.remove_prefix(used);
  }
  FUZZ_CHECK(rest.empty(), out.substr(0, 200));
  const auto& response = parser.get();
  FUZZ_CHECK(response.result_int() == static_cast<unsigned>(reply.status), out.substr(0, 200));
  FUZZ_CHECK(response.body() == reply.body, out.substr(0, 200));
  FUZZ_CHECK(response.keep_alive() == keep_alive, out.substr(0, 200));
}

}  // namespace
}  // namespace corvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  if (size == 0) return 0;
  // Small pieces most of the time; now and then some kilobytes, across the
  // framing limit.
  const std::size_t piece = data[0] < 192 ? 1 + data[0] % 16 : 1 + (data[0] - 192) * 331;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<Outcome> whole = Drive(bytes, bytes.size() + 1);
  const std::vector<Outcome> pieces = Drive(bytes, piece);
  std::string both;
  for (const auto* outcomes : {&whole, &pieces}) {
    both += "|";
    for (const Outcome& o : *outcomes) both += o.text + ";";
  }
  // Beast's parser does not always see a fault of a head that arrives in
  // pieces until the head ends (a bare LF, say), so one feed may have
  // refused a last head that the other still waits on; the connection's
  // time limit answers that one. Everything before agrees.
  const std::size_t common = std::min(whole.size(), pieces.size());
  const auto& longer = whole.size() > pieces.size() ? whole : pieces;
  FUZZ_CHECK(longer.size() <= common + 1, both);
  if (longer.size() > common) FUZZ_CHECK(longer.back().status != 0 && !longer.back().body_refused, both);
  for (std::size_t i = 0; i < common; ++i) {
    FUZZ_CHECK(whole[i].text == pieces[i].text, both);
    FUZZ_CHECK(whole[i].body == pieces[i].body, both);
  }
  std::string out;
  for (const Outcome& outcome : whole) CheckReply(outcome, out);
  return 0;
}
