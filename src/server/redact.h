// Keeps secrets out of the log.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `url` with the password of its user information, if it has one, replaced
// by "xxxxx": "http://user:secret@host/p.pac" becomes
// "http://user:xxxxx@host/p.pac". Anything else is returned unchanged.
std::string RedactedURL(std::string_view url);

}  // namespace corvane
