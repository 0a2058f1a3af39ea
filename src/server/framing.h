// HTTP/1.x framing without a socket: feeding received bytes to the request
// parser, judging a request's head and its body's framing, and framing our
// replies. Nothing here reads or writes a descriptor or keeps state of its
// own beyond what it is handed, so it can be driven from a buffer alone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Beast's types here must be the ones framing.cc was built with, whose
// string views are std::string_view: corvane_framing hands its definitions
// to whoever links it (src/server/CMakeLists.txt).
#ifndef BOOST_BEAST_USE_STD_STRING_VIEW
#error "server/framing.h needs BOOST_BEAST_USE_STD_STRING_VIEW, as corvane_server is built"
#endif

// GCC 12 misreads boost::optional inside Beast's parser as maybe
// uninitialized once inlined (with sanitizers on); the warning is about
// library code, so it is silenced for the library's headers only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "server/http.h"

namespace corvane {

// The parser of one request: its head parsed whole, its body handed out
// through a buffer of ours as it is decoded.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The request line and header fields together may not exceed this. It also
// keeps every field below the 65,534 bytes past which Beast's header
// container throws.
inline constexpr std::uint32_t kHeaderLimit = 64 << 10;

// What a chunked body's framing may hold at most beyond its data: the bytes
// the parser waits on before it can go on, which are one chunk's size line
// with its extensions, or the last chunk's line with the trailer section.
// The parser keeps such bytes whole in the read buffer, and puts trailer
// fields into the request's header, where one of 64 KiB or more would make
// Beast throw: the bound keeps the connection's memory small and every
// field far below that. We read no extension and no trailer field.
inline constexpr std::size_t kChunkFramingLimit = 8 << 10;

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How far the buffered bytes took a request.
enum class Progress {
  kNeedMore,  // the parser waits for bytes not yet received
  kWhole,     // what is being read (the head, or the body) has ended
};

// A request the connection answers itself and then closes: with `status`,
// or without a word when there is none (the client has left).
struct Refused {
  std::optional<boost::beast::http::status> status;
};

using FeedResult = std::expected<Progress, Refused>;

// A fresh parser for the next request, with our limits: the head's, and
// none on the body, which is read in bounded pieces.
void ResetParser(std::optional<RequestParser>& parser);

// Feeds the buffered bytes of a request's head to the parser, consuming
// what it takes. The parser stops at the head's end and leaves the body
// unparsed in the buffer. A malformed head is refused 400, a head or a
// field too large 431.
FeedResult FeedHead(RequestParser& parser, boost::beast::flat_buffer& buffer);

// What a whole head asks of the connection.
struct HeadTerms {
  bool expect_continue = false;  // the client holds its body back until asked
  bool keep_alive = false;       // it may send another request afterwards
};

// Judges a whole head before anything of its body is read: its target must
// be one we can route (else 400), its Transfer-Encoding one we can frame
// (TransferEncodingRefusal), its Expect nothing or "100-continue" on
// HTTP/1.1 (else 417).
std::expected<HeadTerms, boost::beast::http::status> CheckHead(const RequestParser& parser);

// A target we can route: origin form (/path?query), absolute form
// (scheme://host/path) or "*", with well-formed percent escapes.
bool IsRoutableTarget(std::string_view target);

// What to answer a request's Transfer-Encoding with, given the values of
// its Transfer-Encoding fields in order and whether the parser frames the
// body as chunked: nothing when it has none or exactly "chunked", the one
// coding we decode; 400 when chunked is not the last coding or comes twice,
// so that the body's end cannot be found; 501 for another coding before
// chunked, which we do not decode. Either refusal closes the connection
// before any handler runs, so that no bytes of the body are taken for a
// request.
//
// The codings are read as the parser reads them, with only space and tab
// as blanks: a coding with any other byte in it (a no-break space, say,
// which a Unicode-aware trim would drop) is no coding we know, and is
// refused. Whatever the reading, the request is served only when the
// parser frames the body the same way: chunked exactly when we see
// chunked, so that no body can pass as none.
std::optional<boost::beast::http::status> TransferEncodingRefusal(const std::vector<std::string_view>& values,
                                                                  bool parser_chunked);

// The request as its handler sees it, without its body (which the
// connection adds once it has been read): method, target and declared
// length from the parsed head, and the peer's process.
HttpRequest RequestOf(const RequestParser& parser, const PeerInfo& peer);

// Feeds the buffered bytes of a request's body to the parser, consuming
// what it takes and appending the decoded data to `kept` up to
// kBodyBytesKept bytes (the rest is dropped). Broken framing is refused
// 400; a chunk's size line longer than kChunkFramingLimit 400, trailer
// fields longer than it 431.
FeedResult FeedBody(RequestParser& parser, boost::beast::flat_buffer& buffer, std::string& kept);

// The value of a Date header for now, formatted once per second per thread.
std::string_view HttpDate();

// The bytes of `reply` framed for the connection, into `out` (whose memory
// is reused from reply to reply), dated `date`. A reply to HEAD carries the
// length of its body but not the body; a 204 carries neither, nor does a
// streamed reply carry a length. `request_version` is the request's
// (10 or 11); a kept connection is said so to an HTTP/1.0 client.
void FrameReply(const Reply& reply, bool head, unsigned request_version, bool keep_alive, std::string_view date,
                std::string& out);

// A short plain-text answer of our own, after which the connection closes.
Reply RefusalReply(boost::beast::http::status status);

}  // namespace corvane
