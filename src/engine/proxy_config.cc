/*
 * Writes one settings record as JSON by driving a JsonWriter in strict order, each key followed by
 * its value and each object closed before the text is taken.
 */
#include "engine/proxy_config.h"

namespace corvane {

std::string ToJson(const ProxyConfig& config, JsonWriter::Style style) {
  JsonWriter w(style);
  w.BeginObject();
  w.Key("proxy");
  w.BeginObject();
  w.Key("enable");
  w.Bool(config.Proxy.Enable);
  w.Key("same_for_all");
  w.Bool(config.Proxy.SameForAll);
  w.Key("servers");
  w.BeginObject();
  for (const auto& [kind, address] : config.Proxy.Servers) {  // std::map: byte order
    w.Key(kind);
    w.String(address);
  }
  w.EndObject();
  w.Key("bypass");
  w.String(config.Proxy.Bypass);
  w.EndObject();
  w.Key("pac");
  // WritePacValue writes just the object, so the key has to come first.
  WritePacValue(w, config.PAC.Enable, config.PAC.URL);
  w.EndObject();
  return w.Take();
}

void WritePacValue(JsonWriter& w, bool enable, std::string_view url) {
  w.BeginObject();
  w.Key("enable");
  w.Bool(enable);
  w.Key("url");
  w.String(url);
  w.EndObject();
}

}  // namespace corvane
