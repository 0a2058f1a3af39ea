#include "engine/fields.h"

#include "engine/proxy_config.h"

namespace corvane {
namespace {

void WriteKind(JsonWriter& w, const KindSettings& kind) {
  w.BeginObject();
  w.Key("enable");
  w.Bool(kind.Enable);
  w.Key("host");
  w.String(kind.Host);
  w.Key("port");
  w.Int(kind.Port);
  w.Key("authenticated");
  w.Bool(kind.Authenticated);
  w.EndObject();
}

}  // namespace

std::string_view FieldName(Field field) {
  switch (field) {
    case Field::kWeb: return "web";
    case Field::kSecureWeb: return "secure_web";
    case Field::kSocks: return "socks";
    case Field::kBypass: return "bypass";
    case Field::kPac: return "pac";
    case Field::kAutoDiscovery: return "auto_discovery";
  }
  return "";
}

bool SameField(const ServiceSettings& a, const ServiceSettings& b, Field field) {
  switch (field) {
    case Field::kWeb: return a.Web == b.Web;
    case Field::kSecureWeb: return a.SecureWeb == b.SecureWeb;
    case Field::kSocks: return a.Socks == b.Socks;
    case Field::kBypass: return a.Bypass == b.Bypass;
    case Field::kPac: return a.PAC == b.PAC;
    case Field::kAutoDiscovery: return a.AutoDiscovery == b.AutoDiscovery;
  }
  return false;
}

void CopyField(const ServiceSettings& from, ServiceSettings& to, Field field) {
  switch (field) {
    case Field::kWeb: to.Web = from.Web; break;
    case Field::kSecureWeb: to.SecureWeb = from.SecureWeb; break;
    case Field::kSocks: to.Socks = from.Socks; break;
    case Field::kBypass: to.Bypass = from.Bypass; break;
    case Field::kPac: to.PAC = from.PAC; break;
    case Field::kAutoDiscovery: to.AutoDiscovery = from.AutoDiscovery; break;
  }
}

void WriteFieldValue(JsonWriter& w, const ServiceSettings& s, Field field) {
  switch (field) {
    case Field::kWeb: return WriteKind(w, s.Web);
    case Field::kSecureWeb: return WriteKind(w, s.SecureWeb);
    case Field::kSocks: return WriteKind(w, s.Socks);
    case Field::kBypass:
      w.BeginArray();
      for (const std::string& domain : s.Bypass) w.String(domain);
      return w.EndArray();
    case Field::kPac: return WritePacValue(w, s.PAC.Enable, s.PAC.URL);
    case Field::kAutoDiscovery: return w.Bool(s.AutoDiscovery);
  }
}

}  // namespace corvane
