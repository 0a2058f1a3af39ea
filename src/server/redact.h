// Keeps secrets out of the log.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` with the password of every user information in it replaced by
// "xxxxx": "http://user:secret@host/p.pac" becomes
// "http://user:xxxxx@host/p.pac". The text may hold several URLs (one per
// line, say), blanks around them, and passwords with '/', '?', '#', '@' or
// ':' inside, as people type them unencoded; anything without a
// "user:password@" comes back unchanged.
std::string RedactedURL(std::string_view text);

}  // namespace corvane
