#include "soak/requests.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace soak {
namespace {

// Whether `j` has the shape of the settings record.
bool IsSettings(const nlohmann::json& j) {
  auto has = [](const nlohmann::json& o, const char* key, auto is) { return o.contains(key) && is(o[key]); };
  auto is_bool = [](const nlohmann::json& v) { return v.is_boolean(); };
  auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
  auto is_object = [](const nlohmann::json& v) { return v.is_object(); };
  if (!has(j, "proxy", is_object) || !has(j, "pac", is_object)) return false;
  const nlohmann::json &proxy = j["proxy"], &pac = j["pac"];
  return j.size() == 2 && has(proxy, "enable", is_bool) && has(proxy, "same_for_all", is_bool) &&
         has(proxy, "servers", is_object) && has(proxy, "bypass", is_string) && has(pac, "enable", is_bool) &&
         has(pac, "url", is_string);
}

}  // namespace

std::string Get(std::string_view path) { return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path); }

std::string Post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", path,
      body.size(), body);
}

std::vector<Variant> ChangeVariants() {
  const std::string proxy = R"("server":"127.0.0.1:7890","bypass":"localhost,127.0.0.1,*.local")";
  const std::string pac = R"("url":"http://127.0.0.1:7890/proxy.pac")";
  return {
      {kProxy, Post("/proxy", "{" + proxy + R"(,"device":"Wi-Fi"})")},
      {kProxy, Post("/proxy", "{" + proxy + "}")},
      {kProxy, Post("/proxy", "{" + proxy + R"(,"only_active_device":true})")},
      {kPac, Post("/pac", "{" + pac + R"(,"device":"Wi-Fi"})")},
      {kPac, Post("/pac", "{" + pac + "}")},
      {kPac, Post("/pac", "{" + pac + R"(,"only_active_device":true})")},
      {kDisable, Post("/disable", R"({"device":"Wi-Fi"})")},
      {kDisable, Post("/disable", "{}")},
      {kDisable, Post("/disable", "")},
  };
}

Mix LoadMix(const Options& o) {
  Mix mix(o.seed);
  const std::vector<Variant> changes = ChangeVariants();
  mix.Add(kPingRequest, 100 - o.status_percent - o.change_percent);
  mix.Add(kStatusRequest, o.status_percent);
  for (const Variant& v : changes) mix.Add(v, o.change_percent / static_cast<double>(changes.size()));
  return mix;
}

Mix Only(const Variant& v) {
  Mix mix;
  mix.Add(v, 1);
  return mix;
}


std::string CheckReply(Kind kind, const support::HttpReply& reply) {
  if (reply.version != "HTTP/1.1") return "status line " + reply.version;
  if (reply.close) return "Connection: close";
  if (reply.status == 200 && reply.body.starts_with("{\"status\":\"error\"")) {
    const nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
    const std::string message = j.is_object() && j.contains("message") && j["message"].is_string()
                                    ? j["message"].get<std::string>()
                                    : reply.body;
    return "error reply: " + message.substr(0, 120);
  }
  const int want = kind == kPing || kind == kStatus ? 200 : 204;
  if (reply.status != want) return fmt::format("status {}", reply.status);
  switch (kind) {
    case kPing:
      if (reply.content_type != "application/json") return "content type " + reply.content_type;
      if (reply.body != kPong) return "ping body";
      return "";
    case kStatus: {
      if (reply.content_type != "application/json") return "content type " + reply.content_type;
      if (!reply.body.ends_with("}\n")) return "status body not ended by a newline";
      const nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
      return IsSettings(j) ? "" : "status body shape";
    }
    default:
      return reply.body.empty() ? "" : "204 with a body";
  }
}

}  // namespace soak
