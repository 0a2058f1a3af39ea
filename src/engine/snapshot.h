// Snapshots: every proxy setting of every network service, as networksetup
// stores them, in a JSON form that can be printed, kept and read back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process_identity.h"
#include "base/json_writer.h"
#include "engine/proxy_config.h"

namespace corvane {

// The most bytes a snapshot file may take: the server's kept file, or the
// file (standard input, a pipe, a device) given to `corvane restore`.
inline constexpr std::size_t kMaxSnapshotFileBytes = 4 << 20;

// One manual proxy kind (web, secure web, SOCKS) as stored: a kind that is
// off keeps its host and port. No host is "" and port 0.
struct KindSettings {
  bool Enable = false;
  std::string Host;
  int Port = 0;
  bool Authenticated = false;  // a user name and password go with it

  bool operator==(const KindSettings&) const = default;
};

// Every proxy setting of one network service.
struct ServiceSettings {
  std::string Name;
  KindSettings Web, SecureWeb, Socks;
  std::vector<std::string> Bypass;
  ProxyConfig::AutoProxy PAC;  // the URL kept while the configuration is off; "" when none
  bool AutoDiscovery = false;
  // The first failed read's text; empty when every read succeeded. The
  // other members are then as read, so not to be restored.
  std::string Error;
};

struct Snapshot {
  std::vector<ServiceSettings> Services;
  std::optional<ProcessIdentity> Hold;  // the process whose end restored it: only in the oldest kept file
};

// The JSON form: {"services":[{"name":…,"web":{…},"secure_web":{…},
// "socks":{…},"bypass":[…],"pac":{…},"auto_discovery":…}]}, every member
// always written, "error" last and only when set, "hold" after "services"
// only when set. No trailing newline.
std::string ToJson(const Snapshot& snapshot, JsonWriter::Style style);

// One service's object in the JSON form; without its "name" member when
// `with_name` is false.
void WriteService(JsonWriter& w, const ServiceSettings& s, bool with_name);

// Reads the JSON form back. Every member but "error" and "hold" is
// required, of its own kind; unknown members are passed over. A port
// outside 0-65535, an empty or repeated service name, a NUL character in a
// text, or anything after the value is an error ("无效的快照: ...").
Result<Snapshot> ParseSnapshot(std::string_view text);

}  // namespace corvane
