// The current settings of one network service as `corvane status` shows
// them, and their JSON form.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace corvane {
// The current settings of one network service.
struct ProxyConfig {
  struct ManualProxy {
    bool Enable = false;
    bool SameForAll = false;  // nothing sets it
    // "http_server", "https_server", "socks_server" -> host:port
    std::map<std::string, std::string> Servers;
    std::string Bypass;  // bypass domains joined by commas
  };
  // The automatic configuration, the same record in a service's settings
  // (engine/snapshot.h), where the URL is the one kept while it is off.
  struct AutoProxy {
    bool Enable = false;
    std::string URL;
    bool operator==(const AutoProxy&) const = default;
  };
  ManualProxy Proxy;
  AutoProxy PAC;
};

// The record's JSON form, in either rendering, without a trailing newline.
std::string ToJson(const ProxyConfig& config, JsonWriter::Style style);

// The value of a service's "pac" member, {"enable": ..., "url": ...}, the
// same in a settings record and in a snapshot.
void WritePacValue(JsonWriter& w, bool enable, std::string_view url);

}  // namespace corvane
